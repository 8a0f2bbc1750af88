"""Downloads started by pages: the user's own files in Downloads are never replaced or removed,
and names the file system would refuse are shortened and saved."""

import json
import re

from control import wait_until

STANDIN_FILE = "Lumora stand-in file"


def start_download(client, href, name=None):
    """Starts a download the way a page can without any user action."""
    client.eval_js("""
        const a = document.createElement('a');
        a.href = %s;
        a.download = %s;
        document.body.append(a);
        a.click();
        a.remove();
        return true;
    """ % (json.dumps(href), json.dumps(name or "")))


def finished_downloads(client, count, timeout=30):
    def done():
        records = client.downloads()
        settled = [d for d in records if d["state"] in ("finished", "failed")]
        return records if len(records) >= count and len(settled) == len(records) else None
    return wait_until(done, timeout, what="%d downloads to settle" % count)


def test_a_page_that_exhausts_the_numbers_never_touches_the_users_file(service_page, profile):
    client = service_page
    downloads = profile.downloads
    (downloads / "victim.pdf").write_text("the user's own victim.pdf")
    for n in range(1, 1000):
        (downloads / ("victim (%d).pdf" % n)).write_text("the user's own copy %d" % n)

    for count in (1, 2):
        start_download(client, "/files/victim.pdf")
        records = finished_downloads(client, count)

    assert (downloads / "victim.pdf").read_text() == "the user's own victim.pdf"
    for n in range(1, 1000):
        assert (downloads / ("victim (%d).pdf" % n)).read_text() == "the user's own copy %d" % n
    assert [d["state"] for d in records] == ["finished", "finished"], records
    paths = [d["path"] for d in records]
    assert len(set(paths)) == 2, paths
    stamped = re.compile(r"^victim \(\d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d( \d+)?\)\.pdf$")
    for path in paths:
        name = path.rsplit("/", 1)[1]
        assert stamped.match(name), name
        assert (downloads / name).read_text().startswith(STANDIN_FILE)
    assert len(list(downloads.iterdir())) == 1000 + 2


def test_a_network_download_named_too_long_is_shortened_and_saved(service_page, profile):
    # The name comes from the response's Content-Disposition, and the file is written by the
    # network side, which keeps it under the chosen name plus an in-progress suffix until done.
    client = service_page
    long_name = "n" * 296 + ".txt"
    assert len(long_name.encode()) == 300
    start_download(client, "/files/" + long_name + "?size=200000")
    [record] = finished_downloads(client, 1)
    assert record["state"] == "finished", record
    name = record["path"].rsplit("/", 1)[1]
    assert name.endswith(".txt") and name.startswith("nnn"), name
    assert len(name.encode()) <= 255, len(name.encode())
    saved = (profile.downloads / name).read_bytes()
    assert len(saved) == 200000 and saved.startswith(STANDIN_FILE.encode())
    assert [p.name for p in profile.downloads.iterdir()] == [name]


def test_a_blob_download_named_too_long_is_shortened_and_saved(service_page, profile):
    client = service_page
    long_name = "x" * 300 + ".txt"
    client.eval_js("""
        const a = document.createElement('a');
        a.href = URL.createObjectURL(new Blob(['the page\\'s text'], {type: 'text/plain'}));
        a.download = %s;
        document.body.append(a);
        a.click();
        return true;
    """ % json.dumps(long_name))
    [record] = finished_downloads(client, 1)
    assert record["state"] == "finished", record
    name = record["path"].rsplit("/", 1)[1]
    assert name.endswith(".txt") and name.startswith("xxx"), name
    assert len(name.encode()) <= 255, len(name.encode())
    assert (profile.downloads / name).read_text() == "the page's text"
