#!/usr/bin/env python3
"""Turns the harness's raw results into the printed tables, results/latest.md
and the chart results/latest.png (gnuplot). Every figure is shown with its
ratio to the baseline measured in the same run."""
import argparse
import json
import os
import shutil
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--results", required=True)
ap.add_argument("--meta", required=True)
ap.add_argument("--notes", required=True)
ap.add_argument("--proto", required=True)
ap.add_argument("--out", required=True)
args = ap.parse_args()

rows = [json.loads(l) for l in open(args.results) if l.strip()]
res = {}
for r in rows:
    key, d = (r["case"], r["path"]), r["data"]
    prev = res.get(key)
    # A path measured twice in a case (the A/B pair runs first and last):
    # its rate over both runs together, its CPU time summed.
    if prev is not None and "seconds" in prev and "seconds" in d and prev.get("bps") and d.get("bps"):
        secs = prev["seconds"] + d["seconds"]
        merged = dict(d, seconds=secs, bps=(prev["bps"] * prev["seconds"] + d["bps"] * d["seconds"]) / secs)
        if prev.get("tunnel_cpu_s") is not None and d.get("tunnel_cpu_s") is not None:
            merged["tunnel_cpu_s"] = prev["tunnel_cpu_s"] + d["tunnel_cpu_s"]
        d = merged
    res[key] = d
meta = dict(l.rstrip("\n").split("=", 1) for l in open(args.meta) if "=" in l)
notes = [l.rstrip("\n") for l in open(args.notes) if l.strip()]
proto = open(args.proto).read().rstrip("\n") if os.path.exists(args.proto) else ""

MIB = 1024.0


def get(case, path, key):
    d = res.get((case, path))
    return None if d is None else d.get(key)


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def fmt(v, spec="%.2f", none="—"):
    return none if v is None else spec % v


def fx(v):
    return fmt(v, "%.2fx")


md = []  # markdown lines
targets = []  # (target, measured, ok)


def table(head, body):
    """Adds a markdown table and prints it as plain columns."""
    widths = [max(len(str(c)) for c in col) for col in zip(head, *body)]
    print("  " + "  ".join(str(c).ljust(w) for c, w in zip(head, widths)))
    for r in body:
        print("  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    md.append("| " + " | ".join(head) + " |")
    md.append("|" + "|".join("---" for _ in head) + "|")
    for r in body:
        md.append("| " + " | ".join(str(c) for c in r) + " |")
    md.append("")


def section(title, text=None):
    print("\n== %s ==" % title)
    md.append("## " + title)
    md.append("")
    if text:
        md.append(text)
        md.append("")


def target(name, value, ok, shown):
    if value is None:
        targets.append((name, "not measured", "—"))
    else:
        targets.append((name, shown, "met" if ok else "missed"))


md.append("# Benchmark results")
md.append("")
md.append(
    "Measured on %s: %s CPU(s) (%s), Linux %s, commit %s. Load average %s at the start, %s at the end "
    "(other work on the machine shares the CPUs; every ratio compares paths measured in the same run, "
    "taking turns)." % (meta.get("date", "?"), meta.get("cpus", "?"), meta.get("cpu_model", "?"),
                        meta.get("kernel", "?"), meta.get("commit", "?"), meta.get("load_start", "?"),
                        meta.get("load_end", "?")))
md.append("")
md.append("Paths: **tunnel** = public client → corvale-relay → agent → local service; **tunnel-enc** = the "
          "same over the encrypted link (cv1s); **direct** = loopback "
          "without anything between; **socat16 / socat64** = two socat TCP relays in a row (`-b 16384` / "
          "`-b 65536`), the same number of user-space hops; **ssh** = `ssh -R` through a private sshd with "
          "`aes128-gcm@openssh.com`; **before** / **before-enc** = the plaintext / encrypted tunnel of the "
          "baseline build (`--baseline-build`, an earlier release) in the same run.")
md.append("")

# ---- bulk ----
bulk_cases = [("bulk-up-1", "to service, 1 stream"), ("bulk-up-8", "to service, 8 streams"),
              ("bulk-down-1", "from service, 1 stream"), ("bulk-down-8", "from service, 8 streams")]
bulk_paths = ["tunnel", "tunnel-enc", "direct", "socat16", "socat64", "ssh"]
have_before = any((c, "before") in res for c, _ in bulk_cases)
have_before_enc = any((c, "before-enc") in res for c, _ in bulk_cases)
if have_before:
    bulk_paths.append("before")
if have_before_enc:
    bulk_paths.append("before-enc")
if any((c, "tunnel") in res for c, _ in bulk_cases):
    section("Bulk TCP (iperf3, %s s per run), Gbit/s" % meta.get("duration", "?"),
            "\"to service\" is `iperf3 -c` (the public client sends), \"from service\" is `iperf3 -c -R`. "
            "CPU is the relay's and agent's user+system time per GiB carried.")
    body = []
    for c, label in bulk_cases:
        bps = {p: get(c, p, "bps") for p in bulk_paths}
        t = bps["tunnel"]
        cpu = get(c, "tunnel", "tunnel_cpu_s")
        secs = get(c, "tunnel", "seconds")
        gib = t * secs / 8 / 2**30 if t and secs else None
        body.append([label] + [fmt(bps[p] / 1e9 if bps[p] else None) for p in bulk_paths] +
                    [fx(ratio(t, bps["socat16"])), fx(ratio(t, bps["socat64"])), fx(ratio(t, bps["ssh"])),
                     fmt(cpu / gib if cpu is not None and gib else None, "%.3f s")])
        r16, r64, rssh = ratio(t, bps["socat16"]), ratio(t, bps["socat64"]), ratio(t, bps["ssh"])
        target("bulk %s: tunnel >= 1.0x socat16" % label, r16, r16 is not None and r16 >= 1.0, fx(r16))
        target("bulk %s: tunnel >= 1.2x ssh -R" % label, rssh, rssh is not None and rssh >= 1.2, fx(rssh))
        target("bulk %s (stretch): tunnel >= 0.7x socat64" % label, r64, r64 is not None and r64 >= 0.7, fx(r64))
        renc = ratio(bps["tunnel-enc"], bps["ssh"])
        target("bulk %s: tunnel-enc >= 1.5x ssh -R" % label, renc, renc is not None and renc >= 1.5, fx(renc))
        body[-1].insert(-1, fx(renc))
        body[-1].insert(-1, fx(ratio(bps["tunnel-enc"], t)))
        if have_before:
            rb = ratio(t, bps["before"])
            body[-1].insert(-1, fx(rb))
            target("bulk %s: tunnel >= 0.95x before (A/B)" % label, rb, rb is not None and rb >= 0.95, fx(rb))
        if have_before_enc:
            body[-1].insert(-1, fx(ratio(bps["tunnel-enc"], bps["before-enc"])))
    table(["case"] + bulk_paths + ["vs socat16", "vs socat64", "vs ssh", "enc vs ssh", "enc vs plain"] +
          (["vs before"] if have_before else []) + (["enc vs before-enc"] if have_before_enc else []) +
          ["CPU/GiB"], body)

# ---- stall isolation ----
if ("stall", "tunnel") in res:
    d0 = res[("stall", "tunnel")]
    section("Stall isolation: %d MiB each way, each side stops reading for %s s" % (d0["bytes"] >> 20, d0["pause_s"]),
            "One agent with a TCP and a UDP tunnel. The local service stops reading an upload and a public client "
            "stops reading a download, both for the pause, while 16 peers x 60 datagrams/s echo through the UDP "
            "tunnel. UDP figures are for the pause; times count from the start, pause included.")
    body = []
    for p in ["tunnel", "before"]:
        d = res.get(("stall", p))
        if d is None:
            continue
        yes = lambda v: "yes" if v else "no"
        body.append([p, fmt(d["udp_p50_us"] / 1000, "%.2f"), fmt(d["udp_p99_us"] / 1000, "%.2f"),
                     fmt(d["udp_loss_pct"], "%.2f %%"), fmt(d["up_s"] or None, "%.1f s"),
                     fmt(d["down_s"] or None, "%.1f s"), yes(d["up_hash_equal"]) + " / " + yes(d["down_hash_equal"]),
                     str(d["resets"])])
    table(["path", "UDP p50 ms", "UDP p99 ms", "UDP loss", "upload done", "download done", "hash equal (up / down)",
           "resets"], body)
    target("stall: UDP p99 < 100 ms", d0["udp_p99_us"], d0["udp_p99_us"] < 100000, fmt(d0["udp_p99_us"] / 1000, "%.2f ms"))
    target("stall: UDP loss < 2 %", d0["udp_loss_pct"], d0["udp_loss_pct"] < 2, fmt(d0["udp_loss_pct"], "%.2f %%"))
    ok = d0["up_hash_equal"] and d0["down_hash_equal"] and d0["resets"] == 0
    target("stall: both transfers complete hash-equal, no reset", 1, ok,
           "%d resets, hash equal %s / %s" % (d0["resets"], d0["up_hash_equal"], d0["down_hash_equal"]))

hs = get("handshake", "link", "us")
if hs is not None:
    hs_cpu = get("handshake", "link", "cpu_us")
    section("Encrypted link handshake", "Both sides' work for one handshake (link_bench), microseconds: %.0f "
            "(CPU time %s)" % (hs, fmt(hs_cpu, "%.0f")))
    target("handshake < 5 ms", hs, hs < 5000, "%.0f us" % hs)

# ---- TCP round trips ----
if ("tcp-rtt", "tunnel") in res:
    section("TCP request/response, 64 bytes, %s round trips per path" % meta.get("rtts", "?"),
            "One connection per path; the paths take turns, one round trip each. Microseconds.")
    body = []
    for p in ["tunnel", "direct", "socat16"]:
        body.append([p, fmt(get("tcp-rtt", p, "p50_us"), "%.1f"), fmt(get("tcp-rtt", p, "p99_us"), "%.1f"),
                     fmt(get("tcp-rtt", p, "mean_us"), "%.1f"),
                     fx(ratio(get("tcp-rtt", p, "p50_us"), get("tcp-rtt", "socat16", "p50_us")))])
    table(["path", "p50 µs", "p99 µs", "mean µs", "p50 vs socat16"], body)
    r = ratio(get("tcp-rtt", "tunnel", "p50_us"), get("tcp-rtt", "socat16", "p50_us"))
    target("TCP round trip p50 <= 1.3x socat chain", r, r is not None and r <= 1.3, fx(r))

# ---- UDP ----
if ("udp-game", "tunnel") in res:
    section("UDP game traffic: 100-byte datagrams echoed, 64 peers x 60 packets/s for %s s" % meta.get("udp_s", "?"),
            "Round trips in microseconds; socat = two socat UDP relays in a row, one child per peer on each.")
    body = []
    for p in ["tunnel", "socat", "direct"]:
        body.append([p, str(get("udp-game", p, "sent") or "—"), fmt(get("udp-game", p, "loss_pct"), "%.3f %%"),
                     fmt(get("udp-game", p, "p50_us"), "%.1f"), fmt(get("udp-game", p, "p99_us"), "%.1f"),
                     fx(ratio(get("udp-game", p, "p50_us"), get("udp-game", "socat", "p50_us")))])
    table(["path", "sent", "loss", "p50 µs", "p99 µs", "p50 vs socat"], body)
    r = ratio(get("udp-game", "tunnel", "p50_us"), get("udp-game", "socat", "p50_us"))
    target("UDP round trip p50 <= 1.5x socat chain", r, r is not None and r <= 1.5, fx(r))
    loss = get("udp-game", "tunnel", "loss_pct")
    target("UDP zero loss at 64 x 60 pps", loss, loss == 0, fmt(loss, "%.3f %% lost"))
if ("udp-flood", "tunnel") in res:
    print()
    md.append("Flood: 16 peers, the rate raised each second until datagrams are lost, then narrowed.")
    md.append("")
    body = []
    for p in ["tunnel", "socat"]:
        body.append([p, str(get("udp-flood", p, "max_lossless_pps")), str(get("udp-flood", p, "first_lossy_pps")),
                     fx(ratio(get("udp-flood", p, "max_lossless_pps"), get("udp-flood", "socat", "max_lossless_pps")))])
    table(["path", "max pps without loss", "first lossy pps", "vs socat"], body)

# ---- many connections ----
if ("many", "tunnel") in res:
    section("1,000 concurrent TCP connections, each echoing 64 KiB")
    body = []
    for p in ["tunnel", "direct"]:
        body.append([p, "%s / %s" % (get("many", p, "finished"), get("many", p, "conns")),
                     str(get("many", p, "corrupted_bytes")), fmt(get("many", p, "seconds"), "%.2f s"),
                     fx(ratio(get("many", p, "seconds"), get("many", "direct", "seconds")))])
    table(["path", "completed", "corrupted bytes", "time", "time vs direct"], body)
    d = res[("many", "tunnel")]
    body = [["agent", fmt(d.get("agent_idle_kib", 0) / MIB, "%.1f MiB"), fmt(d.get("agent_peak_kib", 0) / MIB, "%.1f MiB")],
            ["relay", fmt(d.get("relay_idle_kib", 0) / MIB, "%.1f MiB"), fmt(d.get("relay_peak_kib", 0) / MIB, "%.1f MiB")]]
    table(["process", "RSS before", "peak RSS"], body)
    c = get("many", "tunnel", "corrupted_bytes")
    target("1,000 connections: zero corrupted bytes", c,
           c == 0 and get("many", "tunnel", "finished") == get("many", "tunnel", "conns"),
           "%s corrupted, %s/%s completed" % (c, get("many", "tunnel", "finished"), get("many", "tunnel", "conns")))
    peak = d.get("agent_peak_kib")
    target("agent RSS <= 40 MiB with 1,000 connections", peak, peak is not None and peak <= 40 * MIB,
           fmt(peak / MIB if peak else None, "%.1f MiB"))

# ---- idle ----
if ("idle", "tunnel") in res:
    section("Idle cost: connected, 10 open tunnels, no traffic, %s s" % meta.get("idle_s", "?"),
            "The agent is `agent_driver` (the agent without its terminal interface) over the encrypted link. "
            "Baseline: an `ssh -N` client holding 10 `-R` forwards to the same sshd.")
    d = res[("idle", "tunnel")]
    s = res.get(("idle", "ssh"), {})
    body = [["agent", fmt(d["agent_rss_kib"] / MIB, "%.2f MiB"), fmt(d["agent_cpu_pct"], "%.3f %%"),
             fx(ratio(d["agent_rss_kib"], s.get("agent_rss_kib")))],
            ["relay", fmt(d["relay_rss_kib"] / MIB, "%.2f MiB"), fmt(d["relay_cpu_pct"], "%.3f %%"), "—"]]
    if s:
        body.append(["ssh client", fmt(s["agent_rss_kib"] / MIB, "%.2f MiB"), fmt(s["agent_cpu_pct"], "%.3f %%"),
                     "1.00x"])
    table(["process", "RSS", "CPU (one core)", "RSS vs ssh client"], body)
    target("agent RSS <= 6 MiB idle", d["agent_rss_kib"], d["agent_rss_kib"] <= 6 * MIB,
           fmt(d["agent_rss_kib"] / MIB, "%.2f MiB"))
    target("agent idle CPU < 0.5 % of one core", d["agent_cpu_pct"], d["agent_cpu_pct"] < 0.5,
           fmt(d["agent_cpu_pct"], "%.3f %%"))

if proto:
    section("Wire protocol: TcpData frames vs memcpy (proto_bench)")
    md.append("```")
    md.append(proto)
    md.append("```")
    md.append("")

if targets:
    section("Targets")
    table(["target", "measured", ""], [list(t) for t in targets])

if notes:
    section("Notes")
    for n in notes:
        print("  " + n)
        md.append("- " + n)
    md.append("")

# ---- chart ----
os.makedirs(args.out, exist_ok=True)
chart = os.path.join(args.out, "latest.png")
have_bulk = any((c, "tunnel") in res for c, _ in bulk_cases)
have_lat = ("tcp-rtt", "tunnel") in res or ("udp-game", "tunnel") in res
if (have_bulk or have_lat) and shutil.which("gnuplot"):
    work = os.path.join(args.out, ".chart")
    os.makedirs(work, exist_ok=True)
    plots = []
    if have_bulk:
        with open(os.path.join(work, "bulk.dat"), "w") as f:
            for c, label in bulk_cases:
                vals = [get(c, p, "bps") for p in bulk_paths]
                f.write('"%s" ' % label.replace(", ", "\\n") + " ".join("%.3f" % (v / 1e9) if v else "NaN" for v in vals) + "\n")
        series = ["'%s' using 2:xtic(1) title '%s'" % (os.path.join(work, "bulk.dat"), bulk_paths[0])]
        series += ["'' using %d title '%s'" % (i + 2, p) for i, p in enumerate(bulk_paths) if i > 0]
        plots.append("set title 'Bulk TCP throughput (Gbit/s, higher is better)'\n"
                     "set ylabel 'Gbit/s'\nunset logscale y\nset yrange [0:*]\n"
                     "plot " + ", ".join(series) + "\n")
    if have_lat:
        with open(os.path.join(work, "lat.dat"), "w") as f:
            for case, socat, label in [("tcp-rtt", "socat16", "TCP p50"), ("tcp-rtt", "socat16", "TCP p99"),
                                       ("udp-game", "socat", "UDP p50"), ("udp-game", "socat", "UDP p99")]:
                key = "p50_us" if "p50" in label else "p99_us"
                vals = [get(case, "tunnel", key), get(case, socat, key), get(case, "direct", key)]
                f.write('"%s" ' % label + " ".join("%.2f" % v if v else "NaN" for v in vals) + "\n")
        plots.append("set title 'Round trip (µs, log scale, lower is better)'\n"
                     "set ylabel 'µs'\nset logscale y\n"
                     "plot '%s' using 2:xtic(1) title 'tunnel', '' using 3 title 'socat chain', "
                     "'' using 4 title 'direct'\n" % os.path.join(work, "lat.dat"))
    script = ("set terminal pngcairo size 1100,%d font 'DejaVu Sans,10'\n"
              "set output '%s'\n"
              "set style data histograms\nset style histogram clustered gap 1\n"
              "set style fill solid 0.85 border -1\nset boxwidth 0.9\nset grid ytics\n"
              "set key top right\nset yrange [0:*]\n"
              "set multiplot layout %d,1\n" % (420 * len(plots), chart, len(plots)))
    for p in plots:
        script += p.replace("set logscale y\n", "set logscale y\nset yrange [1:*]\n")
    script += "unset multiplot\n"
    with open(os.path.join(work, "chart.gp"), "w") as f:
        f.write(script)
    r = subprocess.run(["gnuplot", os.path.join(work, "chart.gp")], capture_output=True, text=True)
    if r.returncode != 0:
        print("bench: gnuplot failed: " + r.stderr.strip(), file=sys.stderr)
    shutil.rmtree(work, ignore_errors=True)
    md.insert(2, "![throughput and latency](latest.png)\n")

with open(os.path.join(args.out, "latest.md"), "w") as f:
    f.write("\n".join(md) + "\n")
with open(os.path.join(args.out, "latest.jsonl"), "w") as f:
    for r in rows:
        f.write(json.dumps(r) + "\n")
print("\nbench: wrote %s" % os.path.join(args.out, "latest.md"))
