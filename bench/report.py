#!/usr/bin/python3
"""Turns the raw figures of scripts/bench (in the folder given) into Markdown tables on
standard output (the native build's; the Windows build's under wine, when measured),
the data files of the plot and its gnuplot script."""
import json
import os
import statistics
import sys


def read_startup(path):
    runs = {}
    for line in open(path):
        name, _, seconds, rss, hwm, gui_cpu, all_cpu, map_rss = line.split()
        runs.setdefault(name, []).append((float(seconds), int(rss), int(hwm), float(gui_cpu), float(all_cpu),
                                          int(map_rss)))
    return runs


def read_enrollments(path):
    runs = []
    for line in open(path):
        fields = dict(word.split("=", 1) for word in line.split())
        runs.append({k: (v if k == "key" else float(v)) for k, v in fields.items()})
    return runs


def share(runs, field):
    """The median over the runs of the field's share of the run's wall time, in %."""
    return median([100 * r[field] / r["wall"] for r in runs])


def median(values):
    return statistics.median(values) if values else float("nan")


def quartiles(values):
    """The first and third quartiles: the spread of the middle half of the runs."""
    if len(values) < 2:
        return values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[2]


def startup_rows(row, start, program_name, floor_name, tokens_name=None, keyed_name=None):
    """The start-up rows of one table: the program against the bare window started the
    same way, each figure the median over the runs, with the middle half's spread."""
    program, floor = start[program_name], start[floor_name]

    def med(runs, i):
        return median([r[i] for r in runs])

    def with_spread(runs, i, number, unit, scale=1):
        low, high = quartiles([r[i] / scale for r in runs])
        return "%s %s (%s–%s)" % (number % (med(runs, i) / scale), unit, number % low, number % high)

    def ratio(a, b):
        return "%.2f×" % (a / b)

    n = len(program)
    map_ours, map_floor = med(program, 0), med(floor, 0)
    rss_ours, rss_floor = med(program, 1), med(floor, 1)
    row("exec to main window mapped, median of %d (middle half)" % n, with_spread(program, 0, "%.3f", "s"),
        with_spread(floor, 0, "%.3f", "s"), ratio(map_ours, map_floor), "≤ 1.10×")
    # The two are started in turn: the ratio within each round is less touched by the
    # machine's other work than the ratio of the medians.
    per_round = [a[0] / b[0] for a, b in zip(program, floor)]
    low, high = quartiles(per_round)
    row("&nbsp;&nbsp;the same, ratio within each round: median (middle half)", "", "",
        "%.2f× (%.2f–%.2f)" % (median(per_round), low, high), "≤ 1.10×")
    row("GUI thread's CPU time until the map, median", "%.0f ms" % med(program, 3), "%.0f ms" % med(floor, 3),
        ratio(med(program, 3), med(floor, 3)), "")
    row("all threads' CPU time until the map, median", "%.0f ms" % med(program, 4), "%.0f ms" % med(floor, 4),
        ratio(med(program, 4), med(floor, 4)), "")
    row("resident memory when the window maps, median", "%.1f MiB" % (med(program, 5) / 1024),
        "%.1f MiB" % (med(floor, 5) / 1024), ratio(med(program, 5), med(floor, 5)), "≤ 1.10×")
    row("resident memory 1.5 s after the map (tokens discovered), median (middle half)",
        with_spread(program, 1, "%.1f", "MiB", 1024), with_spread(floor, 1, "%.1f", "MiB", 1024),
        ratio(rss_ours, rss_floor), "≤ 1.10×")
    if keyed_name in start:
        keyed = start[keyed_name]
        map_keyed = med(keyed, 0)
        row("exec to main window mapped with an API key in the credential store, median",
            "%.3f s" % map_keyed, "%.3f s" % map_floor, ratio(map_keyed, map_floor), "≤ 1.10×")
        row("GUI thread's CPU time until the map, with the stored key", "%.0f ms" % med(keyed, 3),
            "%.0f ms" % med(floor, 3), ratio(med(keyed, 3), med(floor, 3)), "")
    if tokens_name in start:
        # The same moment for the bare window that also lists the tokens through the
        # program's PKCS#11 module: what the modules weigh.
        rss_tokens = med(start[tokens_name], 1)
        row("resident memory 1.5 s after the map, against the bare window that lists the tokens too",
            "%.1f MiB" % (rss_ours / 1024), "%.1f MiB" % (rss_tokens / 1024), ratio(rss_ours, rss_tokens),
            "≤ 1.10×")
        row("of which the PKCS#11 modules (bare window with and without the token listing)",
            "", "%.1f MiB" % ((rss_tokens - rss_floor) / 1024), "", "")
    row("peak resident memory until then, median", "%.1f MiB" % (med(program, 2) / 1024),
        "%.1f MiB" % (med(floor, 2) / 1024), ratio(med(program, 2), med(floor, 2)), "")


def read_card_watch(path):
    """bench/card_watch.sh's figures: name and value a line; a name met more than once
    (a round of the card taken out and put back) gives a list."""
    figures = {}
    for line in open(path):
        name, value = line.split()
        figures.setdefault(name, []).append(float(value))
    return figures


def card_rows(row, card):
    """The first page left alone with a card in a reader, through p11-kit's proxy with
    the modules a Debian desktop registers."""
    first = lambda name: card[name][0]
    row("first page with a card in a reader, left alone %.0f s: APDUs to the card per minute" % first("idle_seconds"),
        "%.0f" % first("idle_apdus_per_minute"), "", "", "0")
    row("&nbsp;&nbsp;the program's CPU time per minute meanwhile (all threads)",
        "%.0f ms" % first("idle_cpu_ms_per_minute"), "", "", "")
    row("&nbsp;&nbsp;one look through p11-kit's proxy with the card: CPU time (wall)",
        "%.0f µs (%.0f µs)" % (first("look_cpu_us"), first("look_wall_us")), "", "", "")
    for name, what in (("out_ms", "taken out until unlisted"), ("in_ms", "put back until listed")):
        times = card[name]
        row("&nbsp;&nbsp;card %s, median of %d (slowest)" % (what, len(times)),
            "%.0f ms (%.0f ms)" % (median(times), max(times)), "", "", "≤ 2 s")


def table(header, rows):
    print(header)
    print("|---|---|---|---|---|")
    print("\n".join(rows))


def main():
    folder = sys.argv[1]
    windows = os.path.join(folder, "startup-windows.txt")
    if os.path.exists(os.path.join(folder, "startup.txt")):
        linux_report(folder)
    if os.path.exists(windows):
        rows = []
        startup_rows(lambda *cells: rows.append(table_row(*cells)), read_startup(windows),
                     "ormelid-wine", "floor-wine", "floor-tokens-wine")
        if os.path.exists(os.path.join(folder, "startup.txt")):
            print()
        print("Windows cross-build, started under wine (stripped, as installed):\n")
        table("| figure | ormelid.exe | bare Qt floor | ratio / share | goal |", rows)
    handshakes = os.path.join(folder, "handshake-windows.txt")
    if os.path.exists(handshakes):
        times = [float(line.split()[1]) for line in open(handshakes) if line.split()[2] != "0"]
        failed = sum(1 for line in open(handshakes) if line.split()[2] == "0")
        print("\nWindows cross-build under wine: one HTTPS exchange with its own TLS handshake "
              "(the first one of the process apart):\n")
        print("| figure | value |")
        print("|---|---|")
        if times:
            rest = times[1:] or times
            low, high = quartiles(rest)
            print("| first exchange | %.0f ms |" % (1000 * times[0]))
            print("| later exchanges, median (middle half) | %.0f ms (%.0f–%.0f) |"
                  % (1000 * median(rest), 1000 * low, 1000 * high))
        print("| failed exchanges | %d |" % failed)


def table_row(figure, ours, theirs="", ratio="", goal=""):
    return "| %s | %s | %s | %s | %s |" % (figure, ours, theirs, ratio, goal)


def linux_report(folder):
    start = read_startup(os.path.join(folder, "startup.txt"))
    enrollments = []
    for platform in ("offscreen", "xvfb"):
        for run in read_enrollments(os.path.join(folder, "enrollment-%s.txt" % platform)):
            run["key"] = "%s %s" % (run["key"], platform)
            enrollments.append(run)
    micro = json.load(open(os.path.join(folder, "micro.json")))

    program, floor = start["ormelid"], start["floor"]
    rows = []

    def row(*cells):
        rows.append(table_row(*cells))

    startup_rows(row, start, "ormelid", "floor", "floor-tokens", "ormelid-key")

    # The runs with a huge text from the service: "huge-error offscreen", ...
    huge = {}
    for run in enrollments:
        if run["key"].startswith("huge-"):
            huge.setdefault(run["key"], []).append(run)
    enrollments = [run for run in enrollments if not run["key"].startswith("huge-")]

    by_key = {}
    for run in enrollments:
        by_key.setdefault(run["key"], []).append(run)
    for key, runs in by_key.items():
        m = lambda field: median([r[field] for r in runs])
        label = "%s enrollment%s" % (key, ", median of %d" % len(runs) if len(runs) > 1 else "")
        # "own": without the time the GUI thread waited for a CPU that other programs held.
        if key.startswith("RSA"):
            row("GUI thread's longest stall during the %s key generation (%.0f ms): own (with waits for a CPU)"
                % (key, m("keygen")), "%.1f ms (%.1f ms)" % (m("own_stall_keygen"), m("stall_keygen")),
                "", "", "≤ 20 ms")
        row("GUI thread's longest stall, %s, outside modal dialogs: own (with waits for a CPU)" % label,
            "%.1f ms (%.1f ms)" % (m("own_stall_outside_dialogs"), m("stall_outside_dialogs")), "", "", "≤ 20 ms")
        row("&nbsp;&nbsp;the same with modal dialogs: own (with waits for a CPU)",
            "%.1f ms (%.1f ms)" % (m("own_stall"), m("stall")), "", "", "")
        wall = m("wall")
        row("%s: wall time, press of \"Εκκίνηση\" to the import's box" % label, "%.0f ms" % wall, "", "100%", "")
        for field, text in (("token", "token (module calls)"), ("network", "network (HTTPS exchanges)"),
                            ("ticks", "poll-tick waiting"), ("dialogs", "modal dialogs (user)")):
            row("&nbsp;&nbsp;%s" % text, "%.0f ms" % m(field), "", "%.1f%%" % share(runs, field), "")
        row("&nbsp;&nbsp;rest (worker's and reactions' own work, hand-overs)", "%.0f ms" % m("rest"), "",
            "%.1f%%" % share(runs, "rest"), "< 5%")

    for key, runs in huge.items():
        m = lambda field: median([r[field] for r in runs])
        kind, platform = key.split(" ", 1)
        # From the answer's arrival until a second after the cut text was painted.
        what = {"huge-error": "issue refused with an \"Error\" of %.1f MB, answer to 1 s after the box's cut "
                              "text painted",
                "huge-api": "version answered with an \"Api\" of %.1f MB, answer to 1 s after the open "
                            "\"Πληροφορίες\" painted the cut text"}[kind] % (m("answer_bytes") / 1e6)
        row("GUI thread's longest stall, %s, %s%s: own (with waits for a CPU)"
            % (what, platform, ", median of %d" % len(runs) if len(runs) > 1 else ""), "%.1f ms (%.1f ms)" % (m("own_stall"), m("stall")), "", "", "< 100 ms")
        row("&nbsp;&nbsp;answer to painted; text shown; the log's longest line",
            "%.0f ms; %.0f bytes; %.0f bytes" % (m("to_shown"), m("shown_bytes"), m("log_line")), "", "", "")
        row("&nbsp;&nbsp;peak resident memory during the run (resident as it began)",
            "%.1f MiB (%.1f MiB)" % (m("peak_rss"), m("rss_before")), "", "", "")

    card = os.path.join(folder, "card-watch.txt")
    if os.path.exists(card):
        card_rows(row, read_card_watch(card))

    for b in micro["benchmarks"]:
        unit = b.get("time_unit", "us").replace("us", "µs")
        row("micro: %s, CPU time per call (wall)" % b["name"],
            "%.1f %s (%.1f %s)" % (b["cpu_time"], unit, b["real_time"], unit), "", "", "")

    table("| figure | ormelid | bare Qt floor | ratio / share | goal |", rows)

    with open(os.path.join(folder, "startup.dat"), "w") as data:
        for i, (a, b) in enumerate(zip(program, floor), 1):
            data.write("%d %.1f %.1f %.2f %.2f\n" % (i, a[0] * 1000, b[0] * 1000, a[1] / 1024, b[1] / 1024))
    with open(os.path.join(folder, "split.dat"), "w") as data:
        data.write("run token network ticks dialogs rest\n")
        for i, r in enumerate(enrollments, 1):
            data.write("\"%s\" %s\n" % (r["key"], " ".join(
                "%.2f" % (100 * r[f] / r["wall"]) for f in ("token", "network", "ticks", "dialogs", "rest"))))
    with open(os.path.join(folder, "bench.gnuplot"), "w") as script:
        script.write("""set terminal pngcairo size 1200,420 font ",9"
set output "%(folder)s/bench.png"
set multiplot layout 1,3
set key top left
set grid y
set xlabel "start-up (alternating runs)"
set title "exec to main window mapped"
set ylabel "ms"
plot "%(folder)s/startup.dat" using 1:2 with linespoints title "ormelid", \\
     "" using 1:3 with linespoints title "bare Qt floor"
set title "resident memory 1.5 s after the map"
set ylabel "MiB"
plot "%(folder)s/startup.dat" using 1:4 with linespoints title "ormelid", \\
     "" using 1:5 with linespoints title "bare Qt floor"
set title "where an enrollment's wall time goes"
set ylabel "%% of the run's wall time"
set yrange [0:100]
set key outside bottom center horizontal
set xlabel ""
set style data histograms
set style histogram rowstacked
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -20
plot for [c=2:6] "%(folder)s/split.dat" using c:xtic(1) title columnheader
unset multiplot
""" % {"folder": folder})


if __name__ == "__main__":
    main()
