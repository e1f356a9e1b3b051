from cpython.object cimport PyObject_IsInstance

cdef extern from "Python.h":
    # The interpreter's recursion limit for the walks below: a chain of
    # references thousands deep ends in RecursionError, not a crashed stack.
    int Py_EnterRecursiveCall(const char *where) except -1
    void Py_LeaveRecursiveCall()

# OpenAPI schema processing: the schemas file, per-operation zone schemas,
# the 3.0 -> 3.1 migration and key lower-casing.
#
# Documents come from the management API as JSON with "$ref" members,
# parsed by jsonref into shared reference nodes. Two rules hold throughout:
# a reference never leaves the document (no fetching, no file reading), and
# every walk stays finite on recursive schemas: a target already being
# walked on the current route is not entered again (the walk that is in it
# finishes it), and a target already finished is not walked twice within
# one call. A recursive schema is written out with each cycle followed a
# bounded number of times; deeper, the reference accepts any value.

cdef tuple no_lower_list = (
    "additionalProperties", "contentType", "oneOf", "anyOf", "allOf",
    "multipleOf", "readOnly", "writeOnly", "minItems", "maxItems",
    "uniqueItems", "minLength", "maxLength")

# Keywords of JSON Schema 2020-12 and OpenAPI 3.1 whose names are camel
# case: lower-cased they would no longer be keywords and their constraints
# would silently vanish from validation.
cdef frozenset _oa_keep_case = frozenset(no_lower_list + (
    "exclusiveMinimum", "exclusiveMaximum", "minProperties", "maxProperties",
    "patternProperties", "propertyNames", "unevaluatedProperties",
    "unevaluatedItems", "prefixItems", "minContains", "maxContains",
    "dependentRequired", "dependentSchemas", "contentEncoding",
    "contentMediaType", "contentSchema", "$dynamicRef", "$dynamicAnchor",
    "$vocabulary", "propertyName", "externalDocs", "allowReserved"))

cdef tuple _oa_compositions = ("allOf", "anyOf", "oneOf")

cdef dict _oa_zone_of = {"path": "url", "query": "args", "cookie": "cookie",
                         "header": "headers"}

# Quoted input in log lines: a document can be megabytes.
cdef Py_ssize_t _OA_TEXT_LIMIT = 1024
cdef int _OA_MAX_LVL = 50
# How often one reference target may occur on a route through a written
# schema, and how many objects and lists one host schema may be written as.
cdef int _OA_CYCLE_DEPTH = 3
cdef Py_ssize_t _OA_PLAIN_BUDGET = 250000


cdef bint _oa_is_obj(v) except -1:
    # An object of the document: a plain object or a reference node to one.
    # (Cython's isinstance(v, dict) is an exact type check that a reference
    # node, a proxy, does not pass.)
    if type(v) is dict:
        return True
    return PyObject_IsInstance(v, dict)


cdef object _oa_target(obj):
    # The identity of what an object stands for: a reference node stands for
    # its target (resolving it here, which may raise).
    if type(obj) is jsonref.JsonRef:
        return obj.__subject__
    return obj


cdef int _oa_render(v, list out, list used, set route) except -1:
    # JSON-like text of a document value for log messages, bounded in size
    # and safe on cycles and unresolvable references.
    if used[0] > _OA_TEXT_LIMIT:
        return 0
    cdef str s
    if type(v) is jsonref.JsonRef:
        try:
            v = v.__subject__
        except Exception:
            s = "{{\"$ref\": {}}}".format(
                json.dumps(v.__reference__.get("$ref"), ensure_ascii=False))
            out.append(s)
            used[0] += len(s)
            return 0
    if isinstance(v, (dict, list)):
        if id(v) in route:
            s = "{...}" if isinstance(v, dict) else "[...]"
            out.append(s)
            used[0] += len(s)
            return 0
        route.add(id(v))
        if isinstance(v, dict):
            out.append("{")
            first = True
            for k, x in v.items():
                if used[0] > _OA_TEXT_LIMIT:
                    break
                s = ("" if first else ", ") + json.dumps(
                    k, ensure_ascii=False) + ": "
                first = False
                out.append(s)
                used[0] += len(s)
                _oa_render(x, out, used, route)
            if used[0] <= _OA_TEXT_LIMIT:
                out.append("}")
        else:
            out.append("[")
            first = True
            for x in v:
                if used[0] > _OA_TEXT_LIMIT:
                    break
                if not first:
                    out.append(", ")
                first = False
                _oa_render(x, out, used, route)
            if used[0] <= _OA_TEXT_LIMIT:
                out.append("]")
        route.discard(id(v))
        return 0
    try:
        s = json.dumps(v, ensure_ascii=False)
    except Exception:
        s = repr(v)
    out.append(s)
    used[0] += len(s)
    return 0


cdef str _oa_cut(object v):
    # Text of v, cut to the bound with its full size added.
    cdef str s = str(v)
    if len(s) <= _OA_TEXT_LIMIT:
        return s
    return "{}... ({} characters)".format(s[:_OA_TEXT_LIMIT], len(s))


cdef str _oa_text(v):
    out = []
    used = [0]
    try:
        _oa_render(v, out, used, set())
    except Exception as e:
        out.append("<{}>".format(e))
    s = "".join(out)
    if used[0] > _OA_TEXT_LIMIT:
        s += "..."
    return s


cdef object _oa_shallow(v):
    # Shallow copy of an object; of a reference node, a plain object with the
    # target's members.
    if not _oa_is_obj(v):
        raise TypeError("not an object: {}".format(_oa_text(v)))
    return dict(v)


cdef object _oa_k2lower(data, q_ec, q_log, set route, set done, bint names):
    # `names`: data maps property names to schemas (the value of a
    # "properties" keyword), so every name is lower-cased: the request data it
    # is matched with is lower-cased, whatever the name looks like.
    cdef bint kept
    try:
        if not _oa_is_obj(data):
            return data
        key = id(_oa_target(data))
        if key in done or key in route:
            return data
        Py_EnterRecursiveCall(" in oa_k2lower")
        route.add(key)
        try:
            for k, v in list(data.items()):
                kept = (not names) and k in _oa_keep_case
                if kept:
                    nk = k
                else:
                    del data[k]
                    nk = k.lower()
                if _oa_is_obj(v):
                    data[nk] = _oa_k2lower(v, q_ec, q_log, route, done,
                                           (not names) and nk == "properties")
                elif isinstance(v, list):
                    data[nk] = [i.lower() if isinstance(i, str) else
                                _oa_k2lower(i, q_ec, q_log, route, done, False)
                                for i in v]
                elif not kept:
                    data[nk] = v
        finally:
            route.discard(key)
            Py_LeaveRecursiveCall()
        done.add(key)
        return data
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred in oa_k2lower: {}".format(e))
        return data


cdef object _oa_migration(lvl, schema_name, data, q_ec, q_log, set route,
                          dict done, bint names):
    # `names`: data maps property names to schemas; its members are schemas
    # to migrate, not keywords, so a property named "description", "nullable"
    # or "type" is kept as it is.
    try:
        if lvl > _OA_MAX_LVL:
            log_processing(q_ec, q_log, "error", "openapi",
                           "An error occurred while processing OpenAPI schema "
                           "for {} ({}): recursion depth exceeded ({})".format(
                               schema_name, _oa_text(data), lvl))
            return data
        if not _oa_is_obj(data):
            return data
        key = id(_oa_target(data))
        if key in route:
            # A cycle: the walk already in this target migrates it; entering
            # again would run to the depth limit along every route into it.
            return data
        if key in done and done[key] <= lvl:
            # Finished at this depth or shallower: a second walk finds
            # nothing to change.
            return data
        nlvl = lvl + 1
        route.add(key)
        try:
            for k, v in data.items():
                if names:
                    if _oa_is_obj(v):
                        data[k] = _oa_migration(nlvl, schema_name, v, q_ec,
                                                q_log, route, done, False)
                    continue
                if k == "nullable":
                    if v and "type" in data:
                        t = data["type"]
                        if isinstance(t, list):
                            # already a type list: "null" joins it
                            data["type"] = t if "null" in t else t + ["null"]
                        else:
                            data["type"] = [t, "null"]
                    continue
                if k == "required" and isinstance(v, list):
                    props = data.get("properties", {})
                    for item in list(v):
                        if props.get(item, {}).get("readOnly", False):
                            v.remove(item)
                if _oa_is_obj(v):
                    data[k] = _oa_migration(nlvl, schema_name, v, q_ec, q_log,
                                            route, done, k == "properties")
                elif k in _oa_compositions and isinstance(v, list):
                    # Branches are schemas a value is read through: a 3.0
                    # "nullable" in one must admit null there too.
                    for i in range(len(v)):
                        if _oa_is_obj(v[i]):
                            v[i] = _oa_migration(nlvl, schema_name, v[i], q_ec,
                                                 q_log, route, done, False)
        finally:
            route.discard(key)
        if not names:
            if "nullable" in data:
                del data["nullable"]
            if "description" in data:
                del data["description"]
        done[key] = lvl
        return data
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred in oa_migration: {}".format(e))
        return data


def oa_k2lower(data, q_ec, q_log):
    return _oa_k2lower(data, q_ec, q_log, set(), set(), False)


def oa_migration(lvl, schema_name, data, q_ec, q_log):
    return _oa_migration(lvl, schema_name, data, q_ec, q_log, set(), {},
                         False)


cdef object _oa_copy_param(p):
    # Deep copy of a parameter entry that keeps reference nodes shared: the
    # copy never resolves (or fails on) a reference, migration does that
    # inside the parameter's own error handling.
    memo = {}
    stack = [p]
    while stack:
        v = stack.pop()
        if type(v) is jsonref.JsonRef:
            memo[id(v)] = v
        elif type(v) is dict:
            stack.extend(v.values())
        elif type(v) is list:
            stack.extend(v)
    return deepcopy(p, memo)


def oa_schema_processing(schema_name, schema, q_ec, q_log):
    result = {}
    doc = schema
    try:
        doc = dict(schema)
        paths = schema["paths"]
        doc["paths"] = {p: paths[p] for p in sorted(paths)}
        for path, item in doc["paths"].items():
            result[path] = {}
            path_params = item.get("parameters")
            if not isinstance(path_params, list):
                path_params = []
            for m in list(item):
                method = m.lower()
                if method not in oa_methods:
                    continue
                op = item[m]
                zones = {"url": {"properties": {}, "required": []},
                         "args": {"properties": {}, "required": []},
                         "body": {},
                         "cookie": {"properties": {}, "required": []},
                         "headers": {"properties": {}, "required": []}}
                op_params = op.get("parameters")
                if not isinstance(op_params, list):
                    op_params = []
                merged = {}
                for p in path_params + op_params:
                    # a "$ref" parameter is a reference node, not plain
                    if type(p) is not dict:
                        continue
                    name = p.get("name")
                    if isinstance(name, str):
                        name = name.lower()
                    merged[(name, p.get("in"))] = _oa_copy_param(p)
                for prm in merged.values():
                    try:
                        if not (prm.get("in") and prm.get("name")
                                and prm.get("schema")):
                            continue
                        zone = _oa_zone_of.get(prm["in"])
                        if zone is None:
                            continue
                        del prm["in"]
                        if prm.get("description"):
                            del prm["description"]
                        pschema = _oa_shallow(oa_migration(
                            1, schema_name, prm["schema"], q_ec, q_log))
                        pname = prm["name"].lower()
                        if prm.get("required"):
                            if not pschema.get("readOnly"):
                                zones[zone]["required"].append(pname)
                        if "style" in prm:
                            pschema["style"] = prm["style"]
                        if "explode" in prm:
                            pschema["explode"] = prm["explode"]
                        props = dict(zones[zone]["properties"])
                        props[pname] = pschema
                        zones[zone]["properties"] = props
                    except Exception as e:
                        log_processing(
                            q_ec, q_log, "error", "openapi",
                            "An error occurred while processing parameter {} "
                            "in OpenAPI schema: {}".format(_oa_text(prm), e))
                if "requestBody" in op:
                    try:
                        zones["body"] = _oa_shallow(oa_migration(
                            1, schema_name, op["requestBody"], q_ec, q_log))
                    except Exception as e:
                        log_processing(
                            q_ec, q_log, "error", "openapi",
                            "An error occurred while processing OpenAPI "
                            "schema (requestBody): {} ({})".format(
                                e, _oa_text(op.get("requestBody"))))
                if not zones["body"]:
                    del zones["body"]
                for z in ("url", "args", "cookie", "headers"):
                    if not zones[z]["required"] and not zones[z]["properties"]:
                        del zones[z]
                if zones:
                    result[path][method] = _oa_shallow(
                        oa_k2lower(zones, q_ec, q_log))
            if not result[path]:
                del result[path]
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while extracting data from OpenAPI "
                       "schema ({}): {}".format(_oa_text(doc), e))
    return result


cdef object _oa_plain(v, dict route, list state):
    Py_EnterRecursiveCall(" while writing an OpenAPI schema")
    try:
        return _oa_plain_node(v, route, state)
    finally:
        Py_LeaveRecursiveCall()


cdef object _oa_plain_node(v, dict route, list state):
    # The host schema as plain JSON data, reference nodes written through.
    # A reference whose target already occurs _OA_CYCLE_DEPTH times on the
    # route (a cycle), or any reference once the budget of objects is spent,
    # becomes the schema that accepts any value; state[1] and state[2]
    # collect their texts.
    if type(v) is jsonref.JsonRef:
        target = v.__subject__
        key = id(target)
        n = route.get(key, 0)
        if state[0] > _OA_PLAIN_BUDGET:
            state[2][str(v.__reference__.get("$ref"))] = None
            return {}
        if n >= _OA_CYCLE_DEPTH:
            state[1][str(v.__reference__.get("$ref"))] = None
            return {}
        route[key] = n + 1
        try:
            return _oa_plain(target, route, state)
        finally:
            if n:
                route[key] = n
            else:
                del route[key]
    if isinstance(v, dict):
        state[0] += 1
        return {k: _oa_plain(x, route, state) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        state[0] += 1
        return [_oa_plain(x, route, state) for x in v]
    return v


cdef dict _oa_schemas_load(kaf_dir, data, q_ec, q_log, list ok):
    """oa_schemas_processing; ok[0] becomes False when the input as a whole
    could not be used (not the file's JSON, an unwritable write check, key
    normalisation failing). A bad entry only leaves itself out."""
    result = {}

    def refuse_outside(uri):
        # Schemas come from the management API: a reference must not make
        # the daemon fetch a URL or read a file.
        raise ValueError("reference outside the document refused: {}".format(
            uri))

    try:
        top = json.loads(data)
        for pos, entry in enumerate(top["schemas"]):
            what = "entry {}".format(pos + 1)
            try:
                schema_name = entry["schema_name"]
                what = schema_name
                if not entry.get("schema"):
                    continue
                doc = jsonref.loads(b64d(entry["schema"], False, q_ec, q_log),
                                    loader=refuse_outside)
                host_schema = oa_schema_processing(schema_name, doc, q_ec,
                                                   q_log)
            except Exception as e:
                log_processing(q_ec, q_log, "error", "openapi",
                               "An error occurred while processing OpenAPI "
                               "schema for {}: {}".format(
                                   _oa_cut(what), _oa_cut(e)))
                continue
            fname = os.path.join(kaf_dir, "schema.tmp")
            try:
                state = [0, {}, {}]
                text = json.dumps(_oa_plain(host_schema, {}, state))
            except Exception as e:
                log_processing(q_ec, q_log, "error", "os",
                               "An error occurred while processing OpenAPI "
                               "schema for {}: {}".format(
                                   _oa_cut(schema_name), _oa_cut(e)))
                continue
            try:
                with open(fname, "w", encoding="utf-8") as f:
                    f.write(text)
            except Exception as e:
                # The file system, not the entry: no entry can be checked.
                ok[0] = False
                log_processing(q_ec, q_log, "error", "os",
                               "An error occurred while processing OpenAPI "
                               "schema for {}: {}".format(
                                   _oa_cut(schema_name), _oa_cut(e)))
            if os.path.exists(fname):
                os.remove(fname)
            if not ok[0]:
                break
            if state[2]:
                state[1].update(state[2])
                log_processing(q_ec, q_log, "warn", "openapi",
                               "OpenAPI schema for {} is too large to write "
                               "out whole: references met after {} objects "
                               "accept any value ({})".format(
                                   _oa_cut(schema_name), _OA_PLAIN_BUDGET,
                                   _oa_cut(", ".join(state[1]))))
            elif state[1]:
                log_processing(q_ec, q_log, "warn", "openapi",
                               "OpenAPI schema for {} is recursive: its "
                               "references are followed {} levels deep and "
                               "accept any value deeper ({})".format(
                                   _oa_cut(schema_name), _OA_CYCLE_DEPTH,
                                   _oa_cut(", ".join(state[1]))))
            # The accepted schema is handed on as the plain data it was
            # written as, so any writer of the per-host schema file can
            # write it.
            result[schema_name] = json.loads(text)
    except Exception as e:
        ok[0] = False
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while processing OpenAPI schemas "
                       "({}): {}".format(_oa_cut(data), _oa_cut(e)))
    try:
        for key in list(result):
            nkey = idna_vhost_list_normalization(key, q_ec, q_log)
            if nkey != key:
                result[nkey] = result[key]
                del result[key]
    except Exception as e:
        ok[0] = False
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while updating OpenAPI schemas "
                       "data: {}".format(_oa_cut(e)))
    return result


def oa_schemas_processing(kaf_dir, data, q_ec, q_log):
    return _oa_schemas_load(kaf_dir, data, q_ec, q_log, [True])
