# Unpacking and removing model files in the model directory.

# Upper bound of the bytes unpacked from one downloaded archive.
cdef long long _MODELS_MAX_BYTES = 1024 * 1024 * 1024
cdef long long _CHUNK = 1024 * 1024


cdef _extract_models(zpath, infer_dir, q_ec, q_log):
    # Only model files, only below the model directory, only up to the bound:
    # an archive is outside input and must not write anywhere else.
    cdef long long total = 0
    base = os.path.realpath(infer_dir)
    with zipfile.ZipFile(zpath, "r") as zf:
        for info in zf.infolist():
            name = info.filename
            try:
                if info.is_dir():
                    continue
                parts = [c for c in re.split(r"[/\\]", name) if c not in ("", ".", "..")]
                if not parts or not parts[-1].endswith(".infer"):
                    raise ValueError("not a model file")
                target = os.path.join(infer_dir, *parts)
                if not os.path.realpath(target).startswith(base + os.sep):
                    raise ValueError("outside the model directory")
                if total + info.file_size > _MODELS_MAX_BYTES:
                    raise ValueError("archive exceeds {} bytes".format(_MODELS_MAX_BYTES))
                d = os.path.dirname(target)
                if not os.path.isdir(d):
                    os.makedirs(d)
                written = 0
                try:
                    with zf.open(info) as src, open(target, "wb") as dst:
                        while True:
                            chunk = src.read(_CHUNK)
                            if not chunk:
                                break
                            written += len(chunk)
                            # the header's size may lie: count what comes out
                            if total + written > _MODELS_MAX_BYTES:
                                raise ValueError("archive exceeds {} bytes".format(_MODELS_MAX_BYTES))
                            dst.write(chunk)
                except BaseException:
                    try:
                        os.remove(target)
                    except OSError:
                        pass
                    raise
                total += written
                log_processing(q_ec, q_log, "info", "os", "Models extracted: {}".format(name))
            except Exception as e:
                log_processing(q_ec, q_log, "error", "os",
                               "An error occurred while extracting the models ({}): {}".format(name, e))


cdef _remove_models(deletions, infer_dir, q_ec, q_log):
    # Exactly the host's two model files: a name that is the prefix of
    # another host's, a wildcard or an empty name removes nothing else.
    for item in deletions:
        try:
            vh = item.split(":", 1)[0]
            names = [vh]
            if vh:
                norm = vhost_normalization(vh, q_ec, q_log)
                if norm and norm != vh:
                    names.append(norm)
            for n in names:
                if not n or "/" in n or "\\" in n or n in (".", ".."):
                    continue
                for suffix in ("_rf.infer", "_vect.infer"):
                    path = os.path.join(infer_dir, n + suffix)
                    if os.path.isfile(path) or os.path.islink(path):
                        os.remove(path)
            log_processing(q_ec, q_log, "info", "os", "Models removed: {}".format(vh))
        except Exception as e:
            log_processing(q_ec, q_log, "error", "os",
                           "An error occurred while removing the models ({}): {}".format(item, e))
