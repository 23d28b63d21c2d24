#!/usr/bin/python3
# The clinic database in the desktop shell's web engine (WebKitGTK 4.1): opens on IndexedDB with all
# fifteen collections, stores encrypted fields in the salted AES-256-CBC form (decrypted here from
# the password alone), reads back after a reload, reads fields the earlier build stored, lists newest
# first and counts over IndexedDB, and refuses a password under 8 characters.
#   xvfb-run -a /usr/bin/python3 web/e2e/db-webkit.py     (builds the fixture with node first)
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
WEB = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(WEB, "tests", "db"))
sys.path.insert(0, HERE)
from db_webkit_driver import Driver, serve_built  # noqa: E402
from decrypt_field import decrypt_field  # noqa: E402

PASSWORD = "5e0c3a9d7b1f4e2a8c6d0b9f3a7e1c5d5e0c3a9d7b1f4e2a8c6d0b9f3a7e1c5d"
PREFIX = "/__db-fixture/"


def check(condition: bool, message: str):
    if not condition:
        raise AssertionError(f"db webkit: {message}")


def wal_and_database_bytes(data_dir: str) -> tuple[int, int]:
    """The largest write-ahead log and the sum of the IndexedDB database files under data_dir."""
    wal = stored = 0
    for root, _dirs, files in os.walk(data_dir):
        for name in files:
            size = os.path.getsize(os.path.join(root, name))
            if name == "IndexedDB.sqlite3-wal":
                wal = max(wal, size)
            elif name == "IndexedDB.sqlite3":
                stored += size
    return wal, stored


def main() -> int:
    server, url = serve_built("./e2e/fixtures/db-fixture.mjs", "buildDbFixture", PREFIX, "db-page.html")
    with tempfile.TemporaryDirectory(prefix="morvid-db-webkit-") as data_dir:
        driver = Driver(url, data_dir)
        driver.load()
        stored = driver.call("return await window.__morvidDb.openAndStore(pw);", pw=PASSWORD)
        check(stored["shared"], "two concurrent opens must share one database")
        check(stored["collections"] == 15, f"expected 15 collections, got {stored['collections']}")
        check(stored["readBack"]["fullName"] == "مريض رقم 1", f"read back {stored['readBack']['fullName']}")
        check(decrypt_field(PASSWORD, stored["raw"]["fullName"]) == '"مريض رقم 1"', "fullName does not decrypt")
        check(decrypt_field(PASSWORD, stored["raw"]["phone"]) == json.dumps(stored["readBack"]["phone"]), "phone")
        check(stored["audits"] == 1, f"expected one audit row, got {stored['audits']}")
        driver.call("await window.__morvidDb.close(); return true;")
        driver.load()
        reopened = driver.call("return await window.__morvidDb.reopenAndRead(pw);", pw=PASSWORD)
        check(reopened["fullName"] == "مريض رقم 1", f"after reload read {reopened['fullName']}")
        check(reopened["liveAfterDelete"] == 0, "a soft-deleted patient is still live")
        driver.call("await window.__morvidDb.close(); return true;")
        listed = driver.call("return await window.__morvidDb.listAndCount(pw);", pw=PASSWORD)
        check(listed["pagesMatch"], "newest-first pages differ from a full sort")
        check((listed["countBefore"], listed["countAfter"]) == (120, 119), f"live counts {listed}")
        check(listed["audits"] == 121, f"expected 121 audit rows, got {listed['audits']}")
        clash = driver.call("return await window.__morvidDb.bulkConflict(pw);", pw=PASSWORD)
        expected_clash = {
            "conflicts": [
                {"id": "c1", "status": 409, "stored": "مريض رقم 1"},
                {"id": "c2", "status": 409, "stored": "مريض رقم 2"},
            ],
            "written": ["c3", "c4"],
            "live": 4,
            "audited": ["c1", "c2", "c3", "c4"],
        }
        check(clash == expected_clash, f"bulk insert over stored keys: {clash}")
        old = driver.call("return await window.__morvidDb.readsOldFormat();")
        expected = {"fullName": "مريض رقم 1", "phone": "0944 123 456", "chronicConditions": ["سكري", "ضغط"], "notes": ""}
        check(old == expected, f"old format read {old}")
        bulk = driver.call("return await window.__morvidDb.bulkWriteOpen(pw);", pw=PASSWORD, timeout=600)
        check(bulk == {"first": 50, "live": 6000}, f"bulk write {bulk}")
        # With the database still open: the engine's SQLite write-ahead logs are folded in as the
        # writes go (an index cursor left open in a write transaction kept them growing to the size
        # of everything written, gigabytes at clinic scale, until the next start).
        wal, stored = wal_and_database_bytes(data_dir)
        check(stored > 20_000_000, f"the bulk write left {stored} bytes in the databases")
        check(wal < 8_000_000, f"write-ahead logs of {wal} bytes after a bulk write of {stored} bytes")
        driver.call("await window.__morvidDb.removeBulkWrite(); return true;")
        short = driver.call("return await window.__morvidDb.openError('1234567', 'webkit_short');")
        check(short == "EN2", f"a 7-character password must be refused, got {short!r}")
    server.shutdown()
    print("PASS db-webkit: the clinic database opens and encrypts in WebKitGTK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
