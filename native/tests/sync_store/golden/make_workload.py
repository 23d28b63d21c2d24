#!/usr/bin/python3
"""Writes workload.jsonl: a mixed, seeded sequence of requests to the five collection routes.

Each line is one step: a request {"method", "collection" (the raw path segment), "target",
"headers" (name/value pairs), "body" (or "body_hex" for bytes that are not UTF-8)}, or a directive {"clock": ms} / {"primary": bool} /
{"poll": true} (read what the open change streams have received). golden_test.cpp replays it
and compares every answer with answers.jsonl. Run again only to change the workload:
  /usr/bin/python3 make_workload.py > workload.jsonl
"""
import json
import random
import sys

rng = random.Random(20260417)
DAY = 86_400_000
YEAR = 365 * DAY
NOW = 1_800_000_000_000
CLINIC = "mv-GOLD-0000-0001"
steps = []


def request(method, collection, target, body="", headers=None, clinic=CLINIC, content_type="application/json"):
    h = []
    if clinic is not None:
        h.append(["X-Morvid-ClinicId", clinic])
    if method == "POST" and content_type is not None:
        h.append(["content-type", content_type])
    h.extend(headers or [])
    steps.append({"method": method, "collection": collection, "target": target, "headers": h, "body": body})


# ---------------------------------------------------------------------------------------------
# Documents with every kind of member the hub keeps without interpreting.

NUMBER_TEXTS = ["0", "-0", "5", "-5", "1.50", "1e2", "1E2", "2.5e-3", "123456789012345678901234", "-9223372036854775808",
                "-9223372036854775809", "18446744073709551615", "18446744073709551616", "0.1", "5e-324",
                "1.7976931348623157e308", "1e-400", "-1e-400", "100000000000000000", "1e16", "12345.678e-2", "0.000001",
                "0.0000001", "3.0", "-2.5E+3"]
STRING_TEXTS = ['"plain"', '"\\u00e9t\\u00e9"', '"\\"quoted\\" \\\\ back"', '"tab\\tline\\nfeed\\r\\b\\f"',
                '"\\u0000\\u001f\\u007f"', '"\\ud83d\\ude00 smile"', '"slash \\/ kept"', '"محمد الهاشمي"', '""',
                '"\\u2028\\u2029"']


def raw_value(depth=0):
    r = rng.random()
    if depth > 3 or r < 0.35:
        return rng.choice(NUMBER_TEXTS + STRING_TEXTS + ["true", "false", "null"])
    if r < 0.65:
        return "[" + ",".join(raw_value(depth + 1) for _ in range(rng.randint(0, 4))) + "]"
    return raw_object(depth + 1)


KEYS = ["a", "b", "Z", "_x", "é", "zz", r"a\u0000b", r'q\"uote', r"back\\slash", "seq", "ID", "hlcx", "patientIdX",
        "startTime2", "ä", "A", "_"]


def raw_object(depth=0):
    members = []
    for _ in range(rng.randint(0, 5)):
        key = rng.choice(KEYS)
        members.append('"%s":%s' % (key, raw_value(depth)))
    if members and rng.random() < 0.3:
        members.append(members[0].split(":")[0] + ":" + raw_value(depth))  # a repeated key: the last one wins
    rng.shuffle(members)
    return "{" + ",".join(members) + "}"


IDS = ["p%d" % i for i in range(40)] + ["v%d" % i for i in range(60)] + ["a%d" % i for i in range(30)] + \
      [r"\u00e9-1", r'q\"id', r"ctl\u0001", "", "x" * 40, r"\ud83d\ude00"]
PATIENTS = ["p%d" % i for i in range(40)] + ["\\u00e9-1", "P1"]


def hlc_member():
    r = rng.random()
    if r < 0.5:
        return '"hlc":"%d:%d:dev-%s"' % (NOW - rng.randint(0, 10 * DAY), rng.randint(0, 12), rng.choice("abc"))
    if r < 0.6:
        return '"hlc":"%d:0:ahead"' % (NOW + 120_000)
    if r < 0.7:
        return '"hlc":%s' % rng.choice(["5", "null", '"5"', '"1:2"', '"1:2:"', '"+3:+4:n"', '"x:1:n"', '"1:2:a:b"'])
    return None


def document(doc_id=None, updated=None, deleted=None, collection="patients"):
    doc_id = rng.choice(IDS) if doc_id is None else doc_id
    updated = rng.choice([NOW - rng.randint(0, 3 * YEAR), NOW - YEAR, NOW, 0, 2**64 - 1, NOW - YEAR + 1]) \
        if updated is None else updated
    deleted = rng.random() < 0.15 if deleted is None else deleted
    members = ['"id":"%s"' % doc_id, '"_deleted":%s' % ("true" if deleted else "false"), '"updatedAt":%d' % updated]
    if (h := hlc_member()):
        members.append(h)
    if collection in ("visits", "appointments") or rng.random() < 0.3:
        r = rng.random()
        if r < 0.8:
            members.append('"patientId":"%s"' % rng.choice(PATIENTS))
        elif r < 0.9:
            members.append('"patientId":%s' % rng.choice(["7", "null", "[]"]))
    if collection == "appointments":
        r = rng.random()
        start = rng.choice([NOW + DAY, NOW - NOW % DAY, NOW - NOW % DAY - 1, NOW - 2 * YEAR])
        members.append('"startTime":%s' % (str(start) if r < 0.7 else rng.choice(['"tomorrow"', "-5", "1.5e12", "null"])))
    for _ in range(rng.randint(0, 4)):
        members.append('"%s":%s' % (rng.choice(KEYS), raw_value()))
    if rng.random() < 0.1:
        members.append('"nested":' + "[" * 60 + "1" + "]" * 60)
    rng.shuffle(members)
    sep = "," if rng.random() < 0.8 else " ,\n\t"
    return "{" + sep.join(members) + "}"


def row(collection, state=None):
    new = document(collection=collection)
    form = rng.random()
    assumed = "null"
    if rng.random() < 0.5:
        assumed = document(collection=collection)
    if form < 0.15:
        return "[%s,%s]" % (new, assumed)
    if form < 0.2:
        return "[%s,%s,%s]" % (new, assumed, rng.choice(["3", "null", "4294967295"]))
    members = ['"newDocumentState":' + new]
    if rng.random() < 0.7:
        members.append('"assumedMasterState":' + assumed)
    if rng.random() < 0.2:
        members.append('"schemaVersion":' + rng.choice(["1", "null", "0"]))
    if rng.random() < 0.1:
        members.append('"extra":{"any":[1,{"b":2}]}')
    rng.shuffle(members)
    return "{" + ",".join(members) + "}"


# Exact conflict chains: push a document, then an update whose assumed state matches it.
def matching_update(collection, doc_id, updated, new_updated, hlc):
    doc = '{"id":"%s","_deleted":false,"updatedAt":%d,"hlc":"%s","patientId":"p1","v":%d}' % (
        doc_id, new_updated, hlc, rng.randint(0, 9))
    assumed = '{"id":"%s","_deleted":false,"updatedAt":%d}' % (doc_id, updated)
    return '{"newDocumentState":%s,"assumedMasterState":%s}' % (doc, assumed)


COLLECTIONS = ["patients", "visits", "appointments", "doctors"]
SEGMENTS = COLLECTIONS + ["Visits", "a%2Fb", "%E2%82%AC", "a+b", ""]

steps.append({"clock": NOW})
# Streams open from the start, for two collections.
for c in ("visits", "patients"):
    request("GET", c, "/%s/pull/stream?clinicId=%s&deviceId=golden-stream" % (c, CLINIC))
# The device counts that the second opening sent to the first stream, read before any change.
steps.append({"poll": True})


def push(collection, rows, **kw):
    request("POST", collection, "/%s/push" % collection, "[" + ",".join(rows) + "]", **kw)
    steps.append({"poll": True})


def pull(collection, query, **kw):
    request("GET", collection, "/%s/pull%s" % (collection, ("?" + query) if query else ""), **kw)


# A base of documents.
for c in COLLECTIONS:
    for _ in range(6):
        push(c, [row(c) for _ in range(rng.randint(1, 14))])

for i in range(20):
    push("visits", [matching_update("visits", "chain", 0 if i == 0 else 1000 + i - 1, 1000 + i,
                                    "%d:%d:dev-a" % (NOW - 1000 + i, i % 3))])


def random_query(collection):
    parts = []
    mode = rng.choice([None, "live", "working-set", "backfill", "single-doc", "by-patient", "Backfill", "other"])
    if mode:
        parts.append("mode=" + mode)
    for key, gen in [("seq", lambda: str(rng.choice([0, 1, 5, 50, 2**64 - 1, rng.randint(0, 300)]))),
                     ("limit", lambda: str(rng.choice([0, 1, 3, 100, 1000, 2**64 - 1]))),
                     ("id", lambda: rng.choice(["k", "", "%C3%A9", "a+b"])),
                     ("updatedAt", lambda: str(rng.choice([0, 7, NOW]))),
                     ("beforeUpdatedAt", lambda: str(rng.choice([NOW, NOW - YEAR, NOW - 2 * YEAR, 2**64 - 1, 1]))),
                     ("beforeId", lambda: rng.choice(["p1", "", "v5", "zz"])),
                     ("docId", lambda: rng.choice(IDS[:20] + ["missing", "%C3%A9-1", "q%22id"])),
                     ("patientId", lambda: rng.choice(["p1", "p2", "P1", "%C3%A9-1", "", "p3"])),
                     ("foo", lambda: "%ZZ")]:
        if rng.random() < 0.35:
            parts.append("%s=%s" % (key, gen()))
    rng.shuffle(parts)
    return "&".join(parts)


BAD_QUERIES = ["limit=", "updatedAt", "seq=+5", "seq=%2B5", "seq=007", "seq=-1", "seq=1.0", "seq=0x10",
               "limit=18446744073709551616", "mode=live&mode=live", "seq=1&seq=x", "seq=x&seq=1", "Limit=5",
               "min%55pdatedAt=3", "min+UpdatedAt=3", "patientId=a+b", "docId=a%2Fb", "clinicId=%FF", "&&", "?",
               "minUpdatedAt=5&maxUpdatedAt=3", "maxUpdatedAt=18446744073709551615", "minUpdatedAt=x",
               "maxUpdatedAt=18446744073709551616", "minUpdatedAt=1&minUpdatedAt=2"]

BAD_BODIES = ["", "   ", "{}", '{"a":1}', "[1]", '["x"]', "[null]", "[[]]", "[[{}]]", "[{}]", '[{"newDocumentState":null}]',
              "[", "[{", '[{"newDocumentState":', "[1,]", "[1 2]", '[{"a" 1}]', '[{a:1}]', "[tru]", "[nul]", '["\\x"]',
              '["\\u12"]', '["\\ud800"]', '["\\udc00"]', '["\\ud800\\u0041"]', '["a\nb"]', "[01]", "[1.]", "[-]",
              "[1e]", "[1e400]", "[-1e400]", '[{"newDocumentState":{"id":1,"_deleted":false,"updatedAt":1}}]',
              '[{"newDocumentState":{"id":"x","_deleted":null,"updatedAt":1}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":-1}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1.0}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":"5"}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":18446744073709551616}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false}}]', '[{"newDocumentState":{"_deleted":false}}]',
              '[{"newDocumentState":{"id":"x","id":"y","_deleted":false,"updatedAt":1}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1},"newDocumentState":1}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1},"schemaVersion":4294967296}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1},"schemaVersion":-1}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1},"schemaVersion":1.5}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1},"schemaVersion":"3"}]',
              '[[{"id":"x","_deleted":false,"updatedAt":1}]]',
              '[[{"id":"x","_deleted":false,"updatedAt":1},null,1,2]]',
              '[[{"id":"x","_deleted":false,"updatedAt":1},null,]]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"deep":' + "[" * 124 + "]" * 124 + "}}]",
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"deep":' + "[" * 125 + "]" * 125 + "}}]",
              '[{"skip":' + "[" * 200 + "]" * 200 + ',"newDocumentState":{"id":"y","_deleted":false,"updatedAt":1}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":"\\u0000"}}] trailing',
              '\n [ {"newDocumentState" : { "updatedAt" : 3 , "_deleted" : true , "id" : "ws" } } ] ',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":[1,2,]}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":{"a":1,}}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":{"a":1 "b":2}}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":{1:2}}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":-}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":1.5e}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":"\\ud83d"}}]',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":"abc',
              '[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"\\u006b":1,"k":2,"\\u0069\\u0064":"z"}}]',
              '[{"newDocumentState":{"id":"x","_deleted":falsy,"updatedAt":1}}]']

CONTENT_TYPES = [None, "text/plain", "text/json", "Application/JSON; charset=utf-8", "application/vnd.example+json",
                 "application/json ; q=1", "application/json; x=\"a;b\"", "application/jsonx", "application/ json"]

for round_number in range(12):
    for _ in range(10):
        c = rng.choice(COLLECTIONS)
        push(c, [row(c) for _ in range(rng.randint(0, 12))])
    for _ in range(12):
        c = rng.choice(SEGMENTS)
        pull(c, random_query(c))
    for _ in range(4):
        c = rng.choice(COLLECTIONS)
        q = []
        if rng.random() < 0.6:
            q.append("minUpdatedAt=%d" % rng.choice([0, NOW - YEAR, NOW - 2 * YEAR, NOW, 2**64 - 1]))
        if rng.random() < 0.6:
            q.append("maxUpdatedAt=%d" % rng.choice([0, NOW - YEAR, NOW, 2**64 - 1]))
        request("GET", c, "/%s/digest%s" % (c, ("?" + "&".join(q)) if q else ""))
        request("GET", c, "/%s/count" % c)
    c = rng.choice(COLLECTIONS)
    request("GET", c, "/%s/pull?%s" % (c, rng.choice(BAD_QUERIES)))
    request("GET", c, "/%s/digest?%s" % (c, rng.choice(BAD_QUERIES)))
    request("POST", c, "/%s/push" % c, rng.choice(BAD_BODIES))
    steps.append({"poll": True})
    request("POST", c, "/%s/push" % c, "[" + row(c) + "]", content_type=rng.choice(CONTENT_TYPES))
    steps.append({"poll": True})
    # Wrong clinic headers on each route that checks them; the count route reads none.
    wrong = rng.choice(["mv-gold-0000-0001", CLINIC + " ", "", None])
    pull(c, "", clinic=wrong)
    push(c, ["[" + document(collection=c) + ",null]"], clinic=wrong)
    request("GET", c, "/%s/digest" % c, clinic=wrong)
    request("GET", c, "/%s/count" % c, clinic=wrong)
    if round_number % 3 == 2:
        steps.append({"clock": NOW + (round_number // 3 + 1) * DAY + rng.randint(0, DAY)})

for body in BAD_BODIES:
    request("POST", "patients", "/patients/push", body)
    steps.append({"poll": True})
# Bytes that are not UTF-8, inside a string and outside one.
for raw in (b'[{"newDocumentState":{"id":"x","_deleted":false,"updatedAt":1,"k":"\xff"}}]',
            b'[{"newDocumentState":{"id":"\xc3\xa9\xed\xa0\x80","_deleted":false,"updatedAt":1}}]', b"[\xff]"):
    request("POST", "patients", "/patients/push")
    steps[-1]["body_hex"] = raw.hex()
    steps.append({"poll": True})
for q in BAD_QUERIES:
    request("GET", "visits", "/visits/pull?" + q)
    request("GET", "visits", "/visits/digest?" + q)
    request("GET", "visits", "/visits/pull/stream?" + q)
for ct in CONTENT_TYPES:
    request("POST", "doctors", "/doctors/push", '[{"newDocumentState":{"id":"ct","_deleted":false,"updatedAt":1}}]',
            content_type=ct)
    steps.append({"poll": True})
for seg in ["%FF", "%E2%82", "a%2", "%"]:
    request("GET", seg, "/%s/count" % seg)
    request("GET", seg, "/%s/pull?seq=x" % seg)
    request("POST", seg, "/%s/push" % seg, "[]")

# Demoted, then primary again.
steps.append({"primary": False})
push("patients", [row("patients")])
steps.append({"primary": True})

# A full walk of every mode over every collection at the end.
for c in COLLECTIONS:
    for mode in ["", "mode=working-set", "mode=backfill"]:
        seq = 0
        for _ in range(30):
            query = "&".join(x for x in [mode, "limit=7", "seq=%d" % seq] if x)
            pull(c, query)
            seq += 7
    for p in PATIENTS:
        pull(c, "mode=by-patient&patientId=" + p.replace("\\u00e9", "%C3%A9"))
    for d in IDS:
        pull(c, "mode=single-doc&docId=" + d.replace("\\u00e9", "%C3%A9").replace('\\"', "%22")
             .replace("\\u0001", "%01").replace("\\ud83d\\ude00", "%F0%9F%98%80"))
    request("GET", c, "/%s/digest" % c)
    request("GET", c, "/%s/count" % c)

for step in steps:
    sys.stdout.write(json.dumps(step, ensure_ascii=False) + "\n")
