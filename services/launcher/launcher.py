"""Stand-in service launcher: shared namespace and queues, then the daemon
(or, for a demo, the two inspection servers alone). See README.md."""
import multiprocessing
import os
import sys

_top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
for _p in (os.path.join(_top, "build", "py"), os.path.join(_top, "services", "core")):
    if _p not in sys.path:
        sys.path.insert(0, _p)


class Shared:
    """What the launcher owns and hands down."""

    def __init__(self, manager, ns, q_mt, q_ec, q_log, q_botgate):
        self.manager = manager
        self.ns = ns
        self.q_mt = q_mt
        self.q_ec = q_ec
        self.q_log = q_log
        self.q_botgate = q_botgate

    def shutdown(self):
        self.manager.shutdown()


def make_shared():
    # fork keeps the servers' model objects shared copy-on-write
    m = multiprocessing.get_context("fork").Manager()
    ns = m.Namespace()
    ns.b64wl = []
    ns.mt_data = {}
    return Shared(m, ns, m.Queue(), m.Queue(), m.Queue(), m.Queue())


def load_models(model_dir, vhosts):
    """(models_vh, rf, vect) for the vhosts whose model pair exists."""
    from core import infer_model_load, infer_model_paths
    models_vh, rf, vect = [], [], []
    for vh in vhosts:
        pv, pr = infer_model_paths(model_dir, vh)
        if os.path.isfile(pv) and os.path.isfile(pr):
            models_vh.append(vh)
            vect.append(infer_model_load(pv))
            rf.append(infer_model_load(pr))
    return models_vh, rf, vect


def run_servers(model_dir, vhosts, infer_addr=("127.0.0.1", 5101),
                botgate_addr=("127.0.0.1", 5104), log_file="/tmp/kwaf-zeq.log"):
    import botgate
    import infer
    from core import q_log_processing
    sh = make_shared()
    ctx = multiprocessing.get_context("fork")
    ctx.Process(target=q_log_processing, args=(log_file, sh.q_log)).start()
    models_vh, rf, vect = load_models(model_dir, vhosts)
    ctx.Process(target=botgate.botgate_server_run,
                args=(botgate_addr[0], botgate_addr[1], False, sh.q_botgate, sh.q_ec, sh.q_log)).start()
    p = ctx.Process(target=infer.infer_server_run,
                    args=(sh.ns, infer_addr[0], infer_addr[1], True, models_vh, rf, vect,
                          list(vhosts), "", "", "", {}, sh.q_mt, sh.q_ec, sh.q_log, False))
    p.start()
    p.join()


def main(argv):
    if len(argv) >= 3 and argv[0] == "servers":
        run_servers(argv[1], argv[2:])
        return 0
    import zeq
    sh = make_shared()
    return zeq.main(sh.ns, sh.q_mt, sh.q_ec, sh.q_log, sh.q_botgate)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]) or 0)
