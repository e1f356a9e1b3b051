from cpython.object cimport PyObject_IsInstance

# OpenAPI schema processing: the schemas file, per-operation zone schemas,
# the 3.0 -> 3.1 migration and key lower-casing.
#
# Documents come from the management API as JSON with "$ref" members,
# parsed by jsonref into shared reference nodes. Two rules hold throughout:
# a reference never leaves the document (no fetching, no file reading), and
# every walk stays finite on recursive schemas: a target already being
# walked on the current route is not entered again, and a target already
# finished is not walked twice within one call.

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

cdef dict _oa_zone_of = {"path": "url", "query": "args", "cookie": "cookie",
                         "header": "headers"}

cdef Py_ssize_t _OA_TEXT_LIMIT = 4096
cdef int _OA_MAX_LVL = 50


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
        if key in done:
            return data
        if key in route:
            log_processing(q_ec, q_log, "error", "openapi",
                           "An error occurred in oa_k2lower: recursive schema "
                           "not entered again: {}".format(_oa_text(data)))
            return data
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
            # A cycle: would otherwise run to the depth limit along every
            # route into it.
            log_processing(q_ec, q_log, "error", "openapi",
                           "An error occurred while processing OpenAPI schema "
                           "for {} ({}): recursion depth exceeded ({})".format(
                               schema_name, _oa_text(data), lvl))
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


def oa_schemas_processing(kaf_dir, data, q_ec, q_log):
    result = {}

    def refuse_outside(uri):
        # Schemas come from the management API: a reference must not make
        # the daemon fetch a URL or read a file.
        raise ValueError("reference outside the document refused: {}".format(
            uri))

    def resolve(o):
        # Writing resolves every reference node; a recursive schema then
        # fails as a circular reference.
        if type(o) is jsonref.JsonRef:
            return o.__subject__
        raise TypeError("Object of type {} is not JSON serializable".format(
            type(o).__name__))

    try:
        top = json.loads(data)
        for entry in top["schemas"]:
            schema_name = entry["schema_name"]
            if entry.get("schema"):
                doc = jsonref.loads(b64d(entry["schema"], False, q_ec, q_log),
                                    loader=refuse_outside)
                host_schema = oa_schema_processing(schema_name, doc, q_ec,
                                                   q_log)
                fname = os.path.join(kaf_dir, "schema.tmp")
                try:
                    text = json.dumps(host_schema, default=resolve)
                    with open(fname, "w", encoding="utf-8") as f:
                        f.write(text)
                    # The accepted schema is handed on as the plain data it
                    # was written as: no reference node left, so any writer
                    # of the per-host schema file can write it.
                    result[schema_name] = json.loads(text)
                except Exception as e:
                    log_processing(q_ec, q_log, "error", "os",
                                   "An error occurred while processing "
                                   "OpenAPI schema for {}: {}".format(
                                       schema_name, e))
                if os.path.exists(fname):
                    os.remove(fname)
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while processing OpenAPI schemas "
                       "({}): {}".format(data, e))
    try:
        for key in list(result):
            nkey = idna_vhost_list_normalization(key, q_ec, q_log)
            if nkey != key:
                result[nkey] = result[key]
                del result[key]
    except Exception as e:
        log_processing(q_ec, q_log, "error", "openapi",
                       "An error occurred while updating OpenAPI schemas "
                       "data: {}".format(e))
    return result
