"""Bot check of the bot-check inspection server.

The challenge page posts a browser fingerprint: a JSON object (as text or
already parsed). The check passes when the client has a bot-check id and a
fingerprint that shows a real browser: no automation flag and no
automation agent.
"""
import json

from .log import log_processing

__all__ = ["botgate_processing", "BOT_AGENT_MARKERS"]

BOT_AGENT_MARKERS = ("headlesschrome", "phantomjs", "selenium", "puppeteer",
                     "playwright", "python-requests", "curl/", "wget/")
_AUTOMATION_FLAGS = ("webdriver", "headless", "automation")


def botgate_processing(request_id, botgate_id, ip, fp, q_ec, q_log):
    """True when the client passed the bot check."""
    try:
        if not isinstance(botgate_id, str) or not botgate_id:
            return False
        if isinstance(fp, str):
            if not fp:
                return False
            fp = json.loads(fp)
        if not isinstance(fp, dict) or not fp:
            return False
        for flag in _AUTOMATION_FLAGS:
            if fp.get(flag):
                return False
        agent = str(fp.get("userAgent") or fp.get("ua") or "").lower()
        if not agent or any(m in agent for m in BOT_AGENT_MARKERS):
            return False
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "botgate",
                       "An error occurred while checking request {} (BGID: {}): {}"
                       .format(request_id, botgate_id, e))
        return False
