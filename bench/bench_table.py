"""Shared code of the benchmark tables."""


def read_results(path, key):
    """Result lines ("result k=v ...") as {key(fields): {client: fields}}."""
    rows = {}
    for line in open(path):
        f = dict(kv.split("=", 1) for kv in line.split()[1:])
        rows.setdefault(key(f), {})[f["client"]] = f
    return rows


def print_header(hdr):
    """The table's header line, underlined."""
    print(hdr)
    print("-" * len(hdr))


def verdict(ok):
    return "PASS" if ok else "WARN"


def print_request_kinds(name, clients):
    """One "requests NAME CLIENT: kinds" line per client of a set."""
    for client in ("vantu", "rclone"):
        if client in clients:
            print(f"requests {name:<6}{client:>7}: {clients[client]['kinds']}")


def print_verdicts(verdicts):
    """A PASS or WARN line per (text, ok); returns the number of WARNs."""
    warns = 0
    for text, ok in verdicts:
        print(f"{verdict(ok)}  {text}")
        warns += not ok
    return warns


def print_summary(warns):
    print(f"{warns} WARN" if warns else "all PASS")


def client_figures(set_name, clients, figures, row_text):
    """Figures of vantu and rclone for one set, each printed by row_text(figs);
    returns ({client: figs}, number of WARNs for missing or incomplete runs)."""
    figs, warns = {}, 0
    for client in ("vantu", "rclone"):
        if client not in clients:
            print(f"{set_name:<6}{client:>7} | missing result")
            warns += 1
            continue
        g = figs[client] = figures(clients[client])
        print(f"{set_name:<6}{client:>7} |" + row_text(g) + f"{'ok' if g['ok'] else 'INCOMPLETE'}")
        warns += not g["ok"]
    return figs, warns
