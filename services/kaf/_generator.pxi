# API firewall application generator: the api_generator entry and the
# generator run behind it.

cdef extern from *:
    """
    /* The entry binds its seven arguments straight from the vectorcall
       array: no tuple or dict is built, and a refused call leaves the
       caller's reference counts as they were. */
    typedef PyObject *(*kaf_gen_run_fn)(PyObject *, PyObject *, PyObject *,
                                        PyObject *, PyObject *, PyObject *,
                                        PyObject *);

    static kaf_gen_run_fn kaf_gen_run;

    static const char *const kaf_gen_params[7] = {
        "is_restart_kaf", "kaf_dir", "oa_schemas_fname", "api_app_fname",
        "api_schemas_fname", "q_ec", "q_log"
    };

    static void kaf_gen_count_error(Py_ssize_t given)
    {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "api_generator", "exactly", (Py_ssize_t) 7, "s", given);
    }

    static PyObject *
    kaf_gen_entry(PyObject *self, PyObject *const *args, Py_ssize_t n,
                  PyObject *kwnames)
    {
        PyObject *slot[7] = { NULL, NULL, NULL, NULL, NULL, NULL, NULL };
        PyObject *res;
        Py_ssize_t k, i, j;
        int p;

        (void) self;
        k = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

        if (k == 0) {
            if (n != 7) {
                kaf_gen_count_error(n);
                goto failed;
            }
            for (i = 0; i < 7; i++) {
                Py_INCREF(args[i]);
                slot[i] = args[i];
            }
            goto run;
        }

        if (n > 7) {
            kaf_gen_count_error(n);
            goto failed;
        }
        for (i = 0; i < n; i++) {
            Py_INCREF(args[i]);
            slot[i] = args[i];
        }

        for (j = 0; j < k; j++) {
            PyObject *name = PyTuple_GET_ITEM(kwnames, j);

            if (!PyUnicode_Check(name)) {
                PyErr_Format(PyExc_TypeError,
                             "%.200s() keywords must be strings",
                             "api_generator");
                goto failed;
            }
            for (p = 0; p < 7; p++) {
                if (PyUnicode_CompareWithASCIIString(name, kaf_gen_params[p])
                    == 0)
                {
                    break;
                }
            }
            if (p == 7) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got an unexpected keyword argument '%U'",
                             "api_generator", name);
                goto failed;
            }
            if (slot[p] != NULL) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'",
                             "api_generator", name);
                goto failed;
            }
            Py_INCREF(args[n + j]);
            slot[p] = args[n + j];
        }

        for (i = n; i < 7; i++) {
            if (slot[i] == NULL) {
                kaf_gen_count_error(i);
                goto failed;
            }
        }

    run:
        res = kaf_gen_run(slot[0], slot[1], slot[2], slot[3], slot[4],
                          slot[5], slot[6]);
        for (i = 0; i < 7; i++) {
            Py_DECREF(slot[i]);
        }
        return res;

    failed:
        for (i = 0; i < 7; i++) {
            Py_XDECREF(slot[i]);
        }
        _PyTraceback_Add("kaf.api_generator", "kaf.py", 226);
        return NULL;
    }

    static PyMethodDef kaf_gen_def = {
        "api_generator", (PyCFunction) (void (*)(void)) kaf_gen_entry,
        METH_FASTCALL | METH_KEYWORDS, NULL
    };

    static PyObject *kaf_gen_make_entry(PyObject *modname, kaf_gen_run_fn run)
    {
        kaf_gen_run = run;
        return PyCFunction_NewEx(&kaf_gen_def, NULL, modname);
    }
    """
    ctypedef object (*kaf_gen_run_fn)(object, object, object, object, object,
                                      object, object)
    object kaf_gen_make_entry(object modname, kaf_gen_run_fn run)


cdef object api_generator(object is_restart_kaf, object kaf_dir,
                          object oa_schemas_fname, object api_app_fname,
                          object api_schemas_fname, object q_ec, object q_log):
    return None


globals()["api_generator"] = kaf_gen_make_entry("kaf", api_generator)
