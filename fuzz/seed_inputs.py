#!/usr/bin/env python3
"""Regenerates the fuzz seeds and dictionaries from the tree itself.

corpus/<target>/: every string literal of the target's unit tests (adjacent literals joined,
raw literals included), plus a few inputs built here that the tests spell in code, such as
property lists and frames. dict/<target>.dict: the string literals of the parser's own sources
(its keys, words and markers) plus the format's syntax. Files are named by the SHA-1 of their
content, as libFuzzer names what it adds, so a rerun only adds.

Run from anywhere: python3 fuzz/seed_inputs.py
"""
import hashlib
import pathlib
import plistlib
import re

ROOT = pathlib.Path(__file__).resolve().parent.parent
FUZZ = ROOT / "fuzz"

LITERAL = re.compile(r'(?:u8|L|u|U)?R"([^(\s]*)\((.*?)\)\1"|(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", '"': '"', "'": "'",
           "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def unescape(body):
    out = bytearray()
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1]
        if e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(int(m.group(0), 16) & 0xFF)
            i += 2 + len(m.group(0))
        elif e in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(int(m.group(0), 8) & 0xFF)
            i += 1 + len(m.group(0))
        elif e in "uU":
            n = 4 if e == "u" else 8
            out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            i += 2 + n
        else:
            out += ESCAPES.get(e, e).encode()
            i += 2
    return bytes(out)


def literals(path):
    """The string literals of a C++ file, adjacent ones joined (comments are not skipped:
    a stray seed does no harm)."""
    text = path.read_text()
    found, joined, last_end = [], None, None
    for m in LITERAL.finditer(text):
        value = m.group(2).encode() if m.group(2) is not None else unescape(m.group(3))
        if joined is not None and text[last_end:m.start()].strip() == "":
            joined += value
        else:
            if joined is not None:
                found.append(joined)
            joined = value
        last_end = m.end()
    if joined is not None:
        found.append(joined)
    return found


def write_corpus(target, inputs):
    folder = FUZZ / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for data in set(inputs):
        if data:
            (folder / hashlib.sha1(data).hexdigest()).write_bytes(data)


def dict_entry(word):
    return '"' + "".join(chr(b) if 0x20 <= b < 0x7F and b not in (0x22, 0x5C) else "\\x%02X" % b
                         for b in word) + '"'


def write_dict(target, words):
    words = sorted({w for w in words if 0 < len(w) <= 64})
    (FUZZ / "dict").mkdir(exist_ok=True)
    (FUZZ / "dict" / f"{target}.dict").write_text(
        f"# {target}: words of the parser's own sources and of its format (seed_inputs.py)\n"
        + "".join(dict_entry(w) + "\n" for w in words))


def from_files(*names):
    return [lit for name in names for lit in literals(ROOT / name)]


def plists_values():
    dns = {"ServerAddresses": ["1.1.1.1", "fd00::1"], "SearchDomains": ["lan"], "DomainName": "home"}
    return [dns, {"Setup:/Network/Service/A/DNS": dns}, [1, 2.5, True, b"\x00\x01", "x"], "text",
            {"a": {"b": [{}]}}, {"Order": ["A", "B"], "Count": -7}]


def plists():
    out = []
    for value in plists_values():
        out.append(plistlib.dumps(value, fmt=plistlib.FMT_BINARY))
        out.append(plistlib.dumps(value, fmt=plistlib.FMT_XML))
    return out


def frame(body):
    data = body.encode()
    return len(data).to_bytes(4, "big") + data


YAML_WORDS = [b": ", b"- ", b"? ", b"{", b"}", b"[", b"]", b",", b"&a ", b"*a", b"<<: ", b"!!str ",
              b"!!int ", b"!!float ", b"!!bool ", b"!!null ", b"! ", b"|", b">", b"|+", b"|-", b"#",
              b"---", b"...", b"%YAML 1.2", b"'", b'"', b"\\u", b"\\x", b"\\U", b"\\0", b"\t", b"\r\n",
              b"\xef\xbb\xbf", b"\xc2\x85", b"\xe2\x80\xa8", b"\x7f", b"~", b"null", b"true", b"false",
              b".inf", b".nan", b"0x", b"0o", b"1e-400", b"1e400"]
JSON_WORDS = [b"{", b"}", b"[", b"]", b":", b",", b'"', b"\\u", b"\\ud83d\\ude00", b"\\\\", b"\\/",
              b"true", b"false", b"null", b"-0", b"1e", b"E+", b".5", b"18446744073709551616"]
PLIST_WORDS = [b"bplist00", b"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", b"<plist version=\"1.0\">",
               b"</plist>", b"<dict>", b"</dict>", b"<key>", b"</key>", b"<string>", b"</string>",
               b"<array>", b"</array>", b"<integer>", b"</integer>", b"<real>", b"<data>", b"<date>",
               b"<true/>", b"<false/>", b"&#0;", b"&amp;", b"\x00", b"\x5f\x10", b"\x6f\x10"]


def main():
    intake_tests = ["tests/tun_service_shared/config/" + n for n in
                    ("prepare_configs_test.cpp", "outbounds_test.cpp", "rules_test.cpp",
                     "tun_sections_test.cpp", "intake_cases.hpp")]
    intake = from_files(*intake_tests)
    base = b"tun: {enable: true, auto-route: true}\ndns: {enable: true}\n"
    intake += [base + lit for lit in intake if b"\n" in lit or b": " in lit]
    write_corpus("prepare_configs", intake)
    config_sources = ["src/tun_service_shared/config/" + n for n in
                      ("prepare_configs.cpp", "outbounds.cpp", "rules.cpp", "tun_sections.cpp")]
    write_dict("prepare_configs", from_files(*config_sources) + YAML_WORDS)

    loader = from_files("tests/tun_service_shared/config/yaml_loader_test.cpp")
    loader += [b"v: " + lit for lit in loader if b"\n" not in lit]
    loader += [b'{"a":[1,-2,3.5,"\\u00e9\\n",true,null,{}],"b":{"c":""}}', b'[0.1e1,-0,"\\u00e9"]',
               b'"\\u0000"', b'{"a":"\\u007f"}', b"[ 1 ,\r\n2 ]\n"]
    write_corpus("yaml_loader", loader)
    write_dict("yaml_loader", from_files("src/tun_service_shared/config/yaml_scalar.cpp") +
               YAML_WORDS + JSON_WORDS)

    write_corpus("decode_request", from_files("tests/tun_service_shared/protocol/protocol_test.cpp"))
    write_dict("decode_request", from_files("src/tun_service_shared/protocol/protocol.cpp",
                                            "src/tun_tailscale/tailscale_validation.cpp") + JSON_WORDS)

    plans = from_files("tests/tun_dns/restore_dns_test.cpp")
    for value in plists()[::2]:
        listed = ",".join(str(b) for b in value)
        plans.append(('{"service":"A-1","before":[%s],"installed":[%s]}' % (listed, listed)).encode())
        plans.append(('["A",null,[%s]]' % listed).encode())
    write_corpus("legacy_dns_plan", plans)
    write_dict("legacy_dns_plan", [b'"service"', b'"before"', b'"installed"', b"null", b"255"] + JSON_WORDS)

    write_corpus("plist_bytes", plists())
    write_dict("plist_bytes", PLIST_WORDS)

    # configd_frames: [peer byte: 1 root, 0 not][frame]..., a few real frames of every request.
    def sent(*frames_by_peer):
        return b"".join((b"\x01" if root else b"\x00") + frame(body) for root, body in frames_by_peer)

    dns_hex = plistlib.dumps(plists_values()[0], fmt=plistlib.FMT_BINARY).hex()
    key = "State:/Network/Service/A/DNS"
    path = "/NetworkServices/A/DNS"
    pattern = "State:/Network/Service/[^/]+/(DNS|IPv4|IPv6)"
    set_value = '{"op":"admin.set","key":"%s","value":"%s"}' % (key, dns_hex)
    frames = [sent((True, '{"op":"admin.set","key":"%s","value":"%s"}' % (key, v.hex()))) for v in plists()[::2]]
    frames += [sent((root, body)) for root in (True, False) for body in [
        '{"op":"hello","client":"fuzz","kind":"store"}',
        '{"op":"store.copy_multiple","patterns":["%s"]}' % pattern,
        '{"op":"store.copy_multiple","patterns":["a{1,32767}","(a{1,4}){2,8}","[{]9,9}"]}',
        '{"op":"store.copy_value","key":"%s"}' % key,
        '{"op":"store.add_temporary","key":"%s","value":"%s"}' % (key, dns_hex),
        '{"op":"store.remove","key":"%s"}' % key,
        '{"op":"prefs.lock"}', '{"op":"prefs.unlock"}', '{"op":"prefs.commit"}', '{"op":"prefs.apply"}',
        '{"op":"prefs.get","path":"%s"}' % path,
        '{"op":"prefs.set","path":"%s","value":"%s"}' % (path, dns_hex),
        '{"op":"prefs.remove","path":"%s"}' % path,
        '{"op":"admin.get","key":"%s"}' % key, '{"op":"admin.keys"}', '{"op":"admin.status"}',
        '{"op":"admin.remove","key":"%s"}' % key,
        '{"op":"admin.prefs_get","path":"%s"}' % path, '{"op":"admin.prefs_paths"}',
        '{"op":"admin.prefs_set","path":"%s","value":"%s"}' % (path, dns_hex),
        '{"op":"admin.prefs_set","path":"%s","value":null}' % path,
        '{"op":"admin.hold_lock"}', '{"op":"admin.release_lock"}']]
    # Whole conversations: root seeds, the other peer reads and tries to change.
    frames.append(sent((True, set_value), (False, '{"op":"store.copy_multiple","patterns":["%s"]}' % pattern),
                       (False, '{"op":"admin.remove","key":"%s"}' % key), (True, '{"op":"admin.keys"}')))
    frames.append(sent((True, '{"op":"store.add_temporary","key":"%s","value":"%s"}' % (key, dns_hex)),
                       (True, '{"op":"prefs.lock"}'),
                       (True, '{"op":"prefs.set","path":"%s","value":"%s"}' % (path, dns_hex)),
                       (True, '{"op":"prefs.commit"}'), (True, '{"op":"prefs.apply"}'),
                       (False, '{"op":"admin.prefs_get","path":"%s"}' % path), (False, '{"op":"prefs.unlock"}'),
                       (True, '{"op":"admin.status"}')))
    write_corpus("configd_frames", frames)
    write_dict("configd_frames", from_files("sandbox/configd/configd_session.cpp") +
               [b'"op"', b'"key"', b'"value"', b'"patterns"', b'"path"', b"{1,32767}", b"{1,1024}", b"{2}",
                b"{16}", b"{,8}", b"{3,}", b"(", b")", b"*", b"+", b"?", b".*", b"\\", b"[^/]+", b"[:alpha:]",
                b"|", b"^", b"$", b"|)", b"{0,", b"{1,64}", b"\\\\b", b"\\\\<", b"\x01", b"\x00"] + [str(d).encode() for d in range(10)] + JSON_WORDS)

    tools = from_files("tests/tun_dns/route_interface_test.cpp",
                       "tests/tun_connectivity/system_dns_check_test.cpp",
                       "tests/tun_connectivity/transfer_report_test.cpp")
    write_corpus("tool_output", tools)
    write_dict("tool_output", from_files("src/tun_dns/route_interface.cpp",
                                         "src/tun_connectivity/system_dns_check.cpp",
                                         "src/tun_connectivity/transfer_report.cpp") +
               [b"interface: ", b"resolver #", b"nameserver[0] : ", b"domain : ", b" 0.000123", b"204"])

    core = from_files("tests/tun_service_shared/config/tun_start_failure_test.cpp",
                      "tests/tun_service/session/check_startup_test.cpp",
                      "tests/tun_service/session/session_text_test.cpp")
    answers = [lit for lit in core if lit.startswith(b"HTTP/") or lit.startswith(b"{")]
    logs = [lit for lit in core if b"TUN" in lit or b"DNS server" in lit]
    http = b"HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n"
    core += [(a if a.startswith(b"HTTP/") else http + a) + b"\0" + l for a in answers[:8] for l in logs[:8]]
    write_corpus("core_output", core)
    write_dict("core_output", from_files("src/tun_service_shared/config/tun_start_failure.cpp",
                                         "src/tun_service/session/startup_answer.cpp") +
               [b"\r\n\r\n", b'"tun"', b'"enable"', b'"auto-route"', b"false", b"true", b"\0"])


main()
