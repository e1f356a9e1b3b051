"""The core names the API firewall binds: base64 text, MD5 key and IDNA
normalisation of host lists."""
import base64
import binascii
import hashlib

import pytest

import core


@pytest.mark.parametrize("text,expected", [
    ("example.com", "example.com"),
    ("Shop.Example.COM", "shop.example.com"),
    ("пример.рф", "xn--e1afmkfd.xn--p1ai"),
    ("ПРИМЕР.РФ", "xn--e1afmkfd.xn--p1ai"),
    ("bücher.de:8443", "xn--bcher-kva.de:8443"),
    ("*.bücher.de", "*.xn--bcher-kva.de"),
    # separators stay as written
    ("a.example, Bücher.de;c.example  d", "a.example, xn--bcher-kva.de;c.example  d"),
    ("", ""),
])
def test_idna_vhost_list_normalization(text, expected):
    assert core.idna_vhost_list_normalization(text, None, None) == expected


def test_md5_of_utf8_bytes():
    # RFC 1321 test vector
    assert core.get_md5("abc", None, None) == "900150983cd24fb0d6963f7d28e17f72"
    # the nginx side digests the UTF-8 bytes of the key
    assert core.get_md5("пример.рф", None, None) == \
        hashlib.md5("пример.рф".encode("utf-8")).hexdigest()


@pytest.mark.parametrize("flag", [False, True])
def test_b64d_round_trip(flag):
    text = '{"openapi": "3.1.0", "info": {"title": "ünïcode ~~~???"}}'
    enc = (base64.urlsafe_b64encode if flag else base64.b64encode)(
        text.encode()).decode()
    assert core.b64d(enc, flag, None, None) == text


def test_b64d_refuses_broken_input():
    with pytest.raises((binascii.Error, UnicodeDecodeError)):
        core.b64d("abc", False, None, None)
    with pytest.raises(UnicodeDecodeError):
        core.b64d(base64.b64encode(b"\xff\xfe").decode(), False, None, None)
