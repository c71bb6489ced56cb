#!/usr/bin/python3
"""The Zabbix template under Debian's own Zabbix server (6.0 on Debian 12,
7.0 on Debian 13), end to end.

Runs as root in a booted throwaway root on a private network (proofs/zabbix.sh)
that has PostgreSQL, zabbix-server-pgsql, zabbix-frontend-php on Apache, the
agent (zabbix-agent, or zabbix-agent2) and the packages. Sets up the database
and the server, imports the installed template for the server's version
through the API, links it to a host polled by the local
agent, and times what the server shows: the items' values, and the problems
that open and close when the library is moved aside and back and when the
probe hangs, within the check's limit and past the agent's Timeout. Prints a
table and "zabbix: N/N passed"; writes what the API answered to a JSON file.

    zabbix-in-root.py EVIDENCE.json [PICTURE.png]

With PICTURE, headless Chromium takes the frontend's problem view while the
broken library's problem is open.
"""
import http.cookiejar
import json
import os
import secrets
import subprocess
import sys
import time
import urllib.parse
import urllib.request

TEMPLATE = "CephFS client by Zabbix agent"
# The installed template for each server's version.
TEMPLATE_FILES = {"6.0": "/usr/share/monitoring-plugins-cephfs-client/zabbix/cephfs-client.yaml",
                  "7.0": "/usr/share/monitoring-plugins-cephfs-client/zabbix/cephfs-client-7.0.yaml"}
# The agent in the root, and where it reads added keys from.
AGENT, AGENT_DIR = (("zabbix-agent2", "/etc/zabbix/zabbix_agent2.d") if os.path.isdir("/etc/zabbix/zabbix_agent2.d")
                    else ("zabbix-agent", "/etc/zabbix/zabbix_agentd.conf.d"))
AGENT_FILE = "/usr/share/monitoring-plugins-cephfs-client/zabbix/zabbix_agentd.conf"
FRONTEND = "http://127.0.0.1/zabbix/"
HOST = "cephfs-client-host"
# The host's own values of the template's macros: a poll every 10 s and no
# data after 30 s, the shortest nodata() takes, so that the run is short.
INTERVAL, NODATA = 10, 30
# When a problem must have opened or closed after its cause, in seconds: the
# next poll, and the server's processing and a margin; for no data, the poll
# that fails, its period, and as long again for the server's next look.
WITHIN = INTERVAL + 15
NODATA_WITHIN = NODATA + INTERVAL + 30 + 15
PROBE = "/usr/bin/cephfs-probe"
HANG = "/usr/local/bin/cephfs-probe-hangs"

evidence = {}
rows = []


def say(text):
    print(f"zabbix: {text}", file=sys.stderr, flush=True)


def row(what, seen, target, passed):
    rows.append((what, seen, target, "pass" if passed else "FAIL"))
    say(f"{what}: {seen} (target {target}): {'pass' if passed else 'FAIL'}")


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


def wait_for(limit, probe, every=1.0):
    """probe()'s first true answer within LIMIT seconds, or None."""
    deadline = time.monotonic() + limit
    while True:
        answer = probe()
        if answer or time.monotonic() >= deadline:
            return answer or None
        time.sleep(every)


class Api:
    def __init__(self):
        self.token = None

    def __call__(self, method, params):
        body = {"jsonrpc": "2.0", "method": method, "params": params, "id": 1}
        if self.token is not None:
            body["auth"] = self.token
        request = urllib.request.Request(FRONTEND + "api_jsonrpc.php", json.dumps(body).encode(),
                                         {"Content-Type": "application/json-rpc"})
        with urllib.request.urlopen(request, timeout=60) as answer:
            reply = json.load(answer)
        if "error" in reply:
            raise RuntimeError(f"{method}: {reply['error']}")
        return reply["result"]


api = Api()


def set_up_server():
    """The database, the server's and the frontend's configuration, the agent's key."""
    password = secrets.token_hex(16)
    psql = ["runuser", "-u", "postgres", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1"]
    run(*psql, "-c", f"CREATE ROLE zabbix LOGIN PASSWORD '{password}'")
    run("runuser", "-u", "postgres", "--", "createdb", "-O", "zabbix", "-E", "UTF8", "-T", "template0", "zabbix")
    as_zabbix = dict(os.environ, PGPASSWORD=password)
    for part in ("schema", "images", "data"):
        with subprocess.Popen(["zcat", f"/usr/share/zabbix-server-pgsql/{part}.sql.gz"], stdout=subprocess.PIPE) as sql:
            run("psql", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-U", "zabbix", "-d", "zabbix",
                stdin=sql.stdout, stdout=subprocess.DEVNULL, env=as_zabbix)
    # Secrets readable by the daemon that needs them and no one else.
    with open("/etc/zabbix/zabbix_server.conf.d/database.conf", "w", opener=lambda p, f: os.open(p, f, 0o640)) as conf:
        conf.write(f"DBPassword={password}\n")
    run("chgrp", "zabbix", "/etc/zabbix/zabbix_server.conf.d/database.conf")
    with open("/etc/zabbix/zabbix.conf.php", "w", opener=lambda p, f: os.open(p, f, 0o640)) as conf:
        conf.write(f"""<?php
$DB['TYPE'] = 'POSTGRESQL';
$DB['SERVER'] = '127.0.0.1';
$DB['PORT'] = '5432';
$DB['DATABASE'] = 'zabbix';
$DB['USER'] = 'zabbix';
$DB['PASSWORD'] = '{password}';
$DB['SCHEMA'] = '';
$DB['ENCRYPTION'] = false;
$DB['DOUBLE_IEEE754'] = true;
$ZBX_SERVER = '127.0.0.1';
$ZBX_SERVER_PORT = '10051';
$ZBX_SERVER_NAME = 'cephfs-probe-test';
$IMAGE_FORMAT_DEFAULT = IMAGE_FORMAT_PNG;
""")
    run("chgrp", "www-data", "/etc/zabbix/zabbix.conf.php")
    # The agent's key, from the package's file as it stands.
    os.symlink(AGENT_FILE, f"{AGENT_DIR}/cephfs-client.conf")
    run("systemctl", "restart", AGENT)
    run("systemctl", "enable", "--now", "zabbix-server", stderr=subprocess.DEVNULL)
    run("systemctl", "reload", "apache2")


def reload_configuration():
    """The server reads hosts and macros from its cache, else only every 60 s."""
    run("zabbix_server", "-R", "config_cache_reload", stdout=subprocess.DEVNULL)


def items(host):
    found = api("item.get", {"hostids": [host], "output": ["key_", "lastvalue", "lastclock", "state", "error"]})
    return {item["key_"].split("[")[0]: item for item in found}


def problems(host):
    return api("problem.get", {"hostids": [host], "output": ["eventid", "objectid", "name", "clock", "severity"]})


def event(eventid):
    return api("event.get", {"eventids": [eventid], "output": ["eventid", "clock", "name", "severity", "value", "r_eventid"]})[0]


def opened(host, trigger, since, text=""):
    """The problem of TRIGGER opened after SINCE whose name holds TEXT, once there is one."""
    def look():
        for problem in problems(host):
            if problem["objectid"] == trigger and int(problem["clock"]) >= int(since) and text in problem["name"]:
                return event(problem["eventid"])
        return None
    return look


def closed(eventid):
    def look():
        record = event(eventid)
        return event(record["r_eventid"]) if record["r_eventid"] != "0" else None
    return look


def values(host):
    current = items(host)
    return {key: current[key]["lastvalue"] for key in ("cephfs.client.state", "cephfs.client.line", "cephfs.client.time")
            if key in current}


def hung_probes(older_than):
    """Stand-in probes that have run longer than OLDER_THAN seconds: ones no check ended."""
    listed = subprocess.run(["ps", "-eo", "etimes=,args="], capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in listed.splitlines()
            if "sleep 1000" in line and int(line.split()[0]) > older_than]


def hang():
    """A probe that never ends, in the installed one's place."""
    os.rename(PROBE, PROBE + ".real")
    with open(PROBE, "w", encoding="ascii") as stand_in:
        stand_in.write("#!/bin/sh\nexec sleep 1000\n")
    os.chmod(PROBE, 0o755)


def picture(path):
    """The problem view, as a logged-in user's browser shows it."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    form = urllib.parse.urlencode({"name": "Admin", "password": "zabbix", "autologin": "1", "enter": "Sign in"}).encode()
    opener.open(FRONTEND + "index.php", form, timeout=60).read()
    session = next(cookie.value for cookie in jar if cookie.name == "zbx_session")
    # Chromium takes no cookie on its command line: Apache adds it to the requests.
    with open("/etc/apache2/conf-available/cephfs-test-session.conf", "w", encoding="ascii") as conf:
        conf.write('<Location /zabbix>\n  RequestHeader set Cookie "zbx_session=%s"\n</Location>\n'
                   % session.replace("%", "%%"))
    run("a2enmod", "-q", "headers", stdout=subprocess.DEVNULL)
    run("a2enconf", "-q", "cephfs-test-session", stdout=subprocess.DEVNULL)
    run("systemctl", "reload", "apache2")
    run("chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--window-size=1400,700",
        "--virtual-time-budget=5000", f"--screenshot={path}", FRONTEND + "zabbix.php?action=problem.view",
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def main():
    evidence_file = sys.argv[1]
    picture_file = sys.argv[2] if len(sys.argv) > 2 else None
    started = time.monotonic()
    set_up_server()
    version = wait_for(60, lambda: _quiet(lambda: api("apiinfo.version", {})))
    say(f"the API answers, Zabbix {version}, {time.monotonic() - started:.0f} s after the start")
    api.token = api("user.login", {"username": "Admin", "password": "zabbix"})
    # The stock host polls the same agent with its own template: out of the way.
    stock = api("host.get", {"filter": {"host": ["Zabbix server"]}, "output": ["hostid"]})
    if stock:
        api("host.update", {"hostid": stock[0]["hostid"], "status": 1})

    # ---- The template for this server, as the package installs it, through the API ----
    release = ".".join(version.split(".")[:2])
    with open(TEMPLATE_FILES[release], encoding="utf-8") as source:
        template_yaml = source.read()
    evidence["template file"] = TEMPLATE_FILES[release]
    # 7.0 names template groups apart from host groups, and refuses "groups".
    groups = "template_groups" if release != "6.0" else "groups"
    rules = {groups: {"createMissing": True},
             "templates": {"createMissing": True, "updateExisting": True},
             "items": {"createMissing": True, "updateExisting": True},
             "triggers": {"createMissing": True, "updateExisting": True},
             "valueMaps": {"createMissing": True, "updateExisting": True},
             "templateLinkage": {"createMissing": True}}
    imported = api("configuration.import", {"format": "yaml", "source": template_yaml, "rules": rules})
    evidence["configuration.import"] = imported
    row(f"configuration.import of the installed {os.path.basename(TEMPLATE_FILES[release])}", json.dumps(imported),
        "true", imported is True)
    template = api("template.get", {"filter": {"host": [TEMPLATE]}, "output": ["templateid"]})
    templateid = template[0]["templateid"] if template else "0"
    triggers = api("trigger.get", {"templateids": [templateid], "expandExpression": True,
                                   "output": ["triggerid", "description", "expression", "priority", "event_name"]})
    evidence["trigger.get"] = triggers
    found = api("item.get", {"templateids": [templateid], "output": ["key_", "type", "master_itemid"]})
    row("on the template: items, triggers", f"{len(found)}, {len(triggers)}", "5, 4",
        len(found) == 5 and len(triggers) == 4)
    if release != "6.0":
        # 7.0's own fields, as the server kept them: the vendor, and each agent item's timeout.
        package = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "monitoring-plugins-cephfs-client"],
                                 capture_output=True, text=True, check=True).stdout.split("-")[0]
        kept = api("template.get", {"templateids": [templateid], "output": ["vendor_name", "vendor_version"]})
        vendor = f"{kept[0]['vendor_name']} {kept[0]['vendor_version']}" if kept else "none"
        row("the template's vendor (template.get)", vendor, f"cephfs-probe {package}", vendor == f"cephfs-probe {package}")
        agent_items = api("item.get", {"templateids": [templateid], "output": ["key_", "timeout"], "filter": {"type": 0}})
        timeouts = sorted({item["timeout"] for item in agent_items})
        row("the agent items' timeout (item.get)", f"{len(agent_items)} items: {', '.join(timeouts)}",
            "2 items: {$CEPHFS.CLIENT.ITEM.TIMEOUT}", len(agent_items) == 2 and timeouts == ["{$CEPHFS.CLIENT.ITEM.TIMEOUT}"])

    # ---- A host, the template linked, its macros for a short run ----
    group = api("hostgroup.get", {"filter": {"name": ["Linux servers"]}, "output": ["groupid"]})[0]["groupid"]
    host = api("host.create", {
        "host": HOST,
        "interfaces": [{"type": 1, "main": 1, "useip": 1, "ip": "127.0.0.1", "dns": "", "port": "10050"}],
        "groups": [{"groupid": group}], "templates": [{"templateid": templateid}],
        "macros": [{"macro": "{$CEPHFS.CLIENT.INTERVAL}", "value": f"{INTERVAL}s"},
                   {"macro": "{$CEPHFS.CLIENT.LIBRARY.INTERVAL}", "value": f"{INTERVAL}s"},
                   {"macro": "{$CEPHFS.CLIENT.NODATA}", "value": f"{NODATA}s"}]})["hostids"][0]
    reload_configuration()
    linked = time.time()
    # The host's own copies of the template's triggers, which its problems name.
    by_name = {trigger["description"]: trigger["triggerid"]
               for trigger in api("trigger.get", {"hostids": [host], "output": ["triggerid", "description"]})}
    healthy = wait_for(90, lambda: (lambda v: v if v.get("cephfs.client.state") == "0" and
                                    v.get("cephfs.client.line", "").startswith("CEPHFS CLIENT OK") and
                                    float(v.get("cephfs.client.time") or 0) > 0 else None)(values(host)))
    evidence["item.get, healthy"] = values(host)
    row("healthy: the dependent items' latest values (item.get)", json.dumps(values(host)),
        "state 0, the OK line, a time", healthy is not None)
    row("healthy: the first values after the host was linked",
        f"{time.time() - linked:.0f} s", f"<= {WITHIN + 60} s", healthy is not None)
    row("healthy: open problems", json.dumps(problems(host)), "[]", not problems(host))

    # ---- The long output (-v): the library's path and package, as dpkg-query names them ----
    library = subprocess.run("ls /usr/lib/*/libcephfs.so.2", shell=True, capture_output=True, text=True,
                             check=True).stdout.strip()
    version = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libcephfs2"], capture_output=True, text=True,
                             check=True).stdout
    long_output = f"libcephfs.so.2: {os.path.realpath(library)}\npackage: libcephfs2 {version}"
    shown = wait_for(WITHIN, lambda: items(host).get("cephfs.client.check.verbose", {}).get("lastvalue") == long_output)
    evidence["item.get, the long output"] = items(host).get("cephfs.client.check.verbose")
    row("the library item: the check's long output (item.get)",
        items(host).get("cephfs.client.check.verbose", {}).get("lastvalue", "none"), "the path and package dpkg-query gives",
        bool(shown))

    # ---- Faults, each made and mended: a problem opens, named by the check's line, and closes ----
    critical = by_name.get("CephFS client: libcephfs cannot create a client handle", "0")
    unknown = by_name.get("CephFS client: the check cannot run", "0")
    cases = [
        ("library moved aside", critical, "2", "CEPHFS CLIENT CRITICAL - libcephfs.so.2: cannot open shared object file",
         lambda: os.rename(library, library + ".aside"), lambda: os.rename(library + ".aside", library)),
        ("probe missing", unknown, "3", "CEPHFS CLIENT UNKNOWN - no probe to run at /usr/bin/cephfs-probe",
         lambda: os.rename(PROBE, PROBE + ".real"), lambda: os.rename(PROBE + ".real", PROBE)),
        ("probe hangs", critical, "2", "CEPHFS CLIENT CRITICAL - cephfs-probe did not finish within 1 s",
         hang, lambda: os.rename(PROBE + ".real", PROBE)),
    ]
    for what, trigger, state, line, make, mend in cases:
        made = time.time()
        make()
        problem = wait_for(WITHIN + 30, opened(host, trigger, made - 1, line))
        evidence[f"event.get, {what}"] = problem
        evidence[f"item.get, {what}"] = values(host)
        row(f"{what}: the problem opens, named by the check's line (event.get)",
            f"{problem['name'] if problem else 'none'}, {_since(problem, made)}", f"that line, <= {WITHIN} s",
            problem is not None and int(problem["clock"]) - made <= WITHIN)
        row(f"{what}: the dependent items (item.get)", json.dumps(values(host)), f"state {state}, that line",
            values(host).get("cephfs.client.state") == state and values(host).get("cephfs.client.line") == line)
        if picture_file and problem and what == cases[0][0]:
            picture(picture_file)
        mended = time.time()
        mend()
        recovery = wait_for(WITHIN + 30, closed(problem["eventid"])) if problem else None
        evidence[f"event.get, {what}, mended"] = recovery
        row(f"{what}, mended: the problem closes (event.get of its recovery)", _since(recovery, mended),
            f"<= {WITHIN} s", recovery is not None and int(recovery["clock"]) - mended <= WITHIN)
    row("probe hangs: stand-ins running longer than the check's limit and its grace",
        json.dumps(hung_probes(3)), "[]", not hung_probes(3))

    # ---- Past the agent's Timeout (3 s): the key is unsupported, no data ----
    nodata = by_name.get("CephFS client: no check result for {$CEPHFS.CLIENT.NODATA}", "0")
    hang()
    api("usermacro.create", {"hostid": host, "macro": "{$CEPHFS.CLIENT.TIMEOUT}", "value": "5"})
    reload_configuration()
    past = time.time()
    silent = wait_for(NODATA_WITHIN + 30, opened(host, nodata, past - 1))
    evidence["event.get, probe hangs past the agent's Timeout"] = silent
    master = items(host).get("cephfs.client.check", {})
    evidence["item.get, the check's item past the agent's Timeout"] = master
    row("past the agent's Timeout: the no-data problem opens", _since(silent, past),
        f"<= {NODATA_WITHIN} s", silent is not None and int(silent["clock"]) - past <= NODATA_WITHIN)
    last = int(master.get("lastclock") or 0)
    row("past the agent's Timeout: the no-data problem, after the item's last value",
        f"{int(silent['clock']) - last} s" if silent and last else "none", f"<= {NODATA + 30} s",
        bool(silent) and last > 0 and int(silent["clock"]) - last <= NODATA + 30)
    row("past the agent's Timeout: the check's item (item.get state, error)",
        f"{master.get('state')}, {master.get('error')}", "1 (unsupported), the agent's time-out", master.get("state") == "1")
    row("past the agent's Timeout: stand-ins running longer than the agent's Timeout",
        json.dumps(hung_probes(5)), "[]", not hung_probes(5))

    # ---- All mended: every problem closes ----
    macro = api("usermacro.get", {"hostids": [host], "filter": {"macro": "{$CEPHFS.CLIENT.TIMEOUT}"}})
    api("usermacro.delete", [m["hostmacroid"] for m in macro])
    os.rename(PROBE + ".real", PROBE)
    reload_configuration()
    mended = time.time()
    cleared = wait_for(NODATA_WITHIN, lambda: not problems(host) and values(host).get("cephfs.client.state") == "0")
    evidence["problem.get, all mended"] = problems(host)
    row("all mended: open problems", f"{json.dumps(problems(host))} after {time.time() - mended:.0f} s",
        f"[] within {WITHIN + 30} s", bool(cleared) and time.time() - mended <= WITHIN + 30)

    with open(evidence_file, "w", encoding="utf-8") as out:
        json.dump(evidence, out, indent=1)
    print("| what | seen | target | verdict |\n|---|---|---|---|")
    for what, seen, target, verdict in rows:
        print(f"| {what} | `{seen.replace('|', chr(92) + '|')}` | {target} | {verdict} |")
    passed = sum(verdict == "pass" for *_, verdict in rows)
    print(f"\nzabbix: {passed}/{len(rows)} passed")
    say(f"done in {time.monotonic() - started:.0f} s")
    return 0 if passed == len(rows) else 1


def _since(record, start):
    return f"{int(record['clock']) - start:.0f} s" if record else "none"


def _quiet(call):
    try:
        return call()
    except (OSError, RuntimeError, ValueError):
        return None


if __name__ == "__main__":
    sys.exit(main())
