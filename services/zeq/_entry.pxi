# The entry `main`: its five arguments are bound here, straight from the
# vectorcall array, with the interpreter's own TypeError texts, and then
# handed to the daemon's body in parameter order.

cdef extern from *:
    """
    typedef PyObject *(*zeq_body_fn)(PyObject *, PyObject *, PyObject *,
                                     PyObject *, PyObject *);

    static zeq_body_fn zeq_body;

    static const char *const zeq_params[5] = {
        "ns", "q_mt", "q_ec", "q_log", "q_botgate"
    };

    static void zeq_count_error(Py_ssize_t given)
    {
        PyErr_Format(PyExc_TypeError,
                     "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     "main", "exactly", (Py_ssize_t) 5, "s", given);
    }

    /* Parameter index of a keyword: first by identity with the interned
       parameter names, then by text; -1 when it names none. */
    static int zeq_param_index(PyObject *name, PyObject *const *interned)
    {
        int p;

        for (p = 0; p < 5; p++) {
            if (name == interned[p]) {
                return p;
            }
        }
        for (p = 0; p < 5; p++) {
            if (PyUnicode_CompareWithASCIIString(name, zeq_params[p]) == 0) {
                return p;
            }
        }
        return -1;
    }

    static PyObject *zeq_interned[5];

    static PyObject *
    zeq_entry(PyObject *self, PyObject *const *args, Py_ssize_t n,
              PyObject *kwnames)
    {
        PyObject *slot[5] = { NULL, NULL, NULL, NULL, NULL };
        PyObject *res;
        Py_ssize_t k, i, j;
        int p;

        (void) self;
        k = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

        if (n > 5 || (k == 0 && n != 5)) {
            zeq_count_error(n);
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
                             "%.200s() keywords must be strings", "main");
                goto failed;
            }
            p = zeq_param_index(name, zeq_interned);
            if (p < 0) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got an unexpected keyword argument '%U'",
                             "main", name);
                goto failed;
            }
            if (slot[p] != NULL) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got multiple values for keyword argument '%U'",
                             "main", name);
                goto failed;
            }
            Py_INCREF(args[n + j]);
            slot[p] = args[n + j];
        }
        for (i = 0; i < 5; i++) {
            if (slot[i] == NULL) {
                zeq_count_error(i);
                goto failed;
            }
        }

        res = zeq_body(slot[0], slot[1], slot[2], slot[3], slot[4]);
        for (i = 0; i < 5; i++) {
            Py_DECREF(slot[i]);
        }
        if (res == NULL) {
            _PyTraceback_Add("zeq.main", "zeq.pyx", 1);
        }
        return res;

    failed:
        for (i = 0; i < 5; i++) {
            Py_XDECREF(slot[i]);
        }
        _PyTraceback_Add("zeq.main", "zeq.pyx", 1);
        return NULL;
    }

    static PyMethodDef zeq_main_def = {
        "main", (PyCFunction) (void (*)(void)) zeq_entry,
        METH_FASTCALL | METH_KEYWORDS,
        "main(ns, q_mt, q_ec, q_log, q_botgate)\\n--\\n\\n"
        "Runs the service daemon: start-up, then the main loop."
    };

    static PyObject *zeq_make_entry(PyObject *modname, zeq_body_fn body)
    {
        int p;

        for (p = 0; p < 5; p++) {
            if (zeq_interned[p] == NULL) {
                zeq_interned[p] = PyUnicode_InternFromString(zeq_params[p]);
                if (zeq_interned[p] == NULL) {
                    return NULL;
                }
            }
        }
        zeq_body = body;
        return PyCFunction_NewEx(&zeq_main_def, NULL, modname);
    }
    """
    ctypedef object (*zeq_body_fn)(object, object, object, object, object)
    object zeq_make_entry(object modname, zeq_body_fn body)
