"""The program's windows as a screen reader finds them over AT-SPI, and a run
driven from the keyboard alone.

usage: accessibility_tree.py PROGRAM TOKEN_LABEL

Runs inside an X display and a session bus that starts the accessibility bus. Starts
PROGRAM in the current folder; the settings file is named by ORMELID_SETTINGS. With
ORMELID_SCREEN ("1280x800") every window met must lie wholly on a screen of that size;
with ORMELID_WRONG_PIN the PIN dialog is answered with it and the failure box is met too.
"""
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import Atspi

MAIN = "Δημιουργία πιστοποιητικού ΕΔΔΥ"
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def fatal(what):
    print("FAIL " + what)
    sys.exit(1)


def fresh(acc):
    try:
        acc.clear_cache()
    except Exception:
        pass
    return acc


def children(acc):
    try:
        return [c for c in fresh(acc) if c is not None]
    except Exception:
        return []


def walk(acc):
    yield acc
    # A list box's popup list is left out: its rows are no widgets of the windows.
    if acc.getRole() == pyatspi.ROLE_COMBO_BOX:
        return
    for child in children(acc):
        yield from walk(child)


def showing(acc):
    return acc.getState().contains(pyatspi.STATE_SHOWING)


def wait_for(what, find, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        found = find()
        if found is not None:
            return found
        time.sleep(0.2)
    names = [a.name for a in children(pyatspi.Registry.getDesktop(0))]
    fatal("%s (applications on the bus: %s)" % (what, names))


def app_of(program):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        if app.name == os.path.basename(program):
            return app
    return None


def window(app, title, role=None):
    for w in children(app):
        if w.name == title and showing(w) and (role is None or w.getRole() == role):
            return w
    return None


def first(acc, role, name=None):
    for a in walk(acc):
        if a.getRole() == role and (name is None or a.name == name) and showing(a):
            return a
    return None


def focused(acc):
    for a in walk(acc):
        if a.getState().contains(pyatspi.STATE_FOCUSED):
            return a
    return None


def focused_list(acc):
    f = focused(acc)
    return f if f is not None and f.getRole() == pyatspi.ROLE_COMBO_BOX else None


def x_window(title):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True).stdout.split()
    return out[0] if out else None


def key(title, *keys):
    wid = x_window(title)
    if not wid:
        fatal("no X window \"%s\" for the keys %s" % (title, keys))
    subprocess.run(["timeout", "10", "xdotool", "windowfocus", "--sync", wid], check=True)
    if keys:
        subprocess.run(["xdotool", "key", "--delay", "100"] + list(keys), check=True)


def fits_screen(title):
    """Every window met lies wholly on the screen, when a screen size is given."""
    screen = os.environ.get("ORMELID_SCREEN")
    if not screen:
        return
    width, height = (int(v) for v in screen.split("x"))
    wid = x_window(title)
    if not wid:
        check(False, "an X window \"%s\"" % title)
        return
    shell = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                           capture_output=True, text=True).stdout
    g = dict(line.split("=", 1) for line in shell.split())
    x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    check(x >= 0 and y >= 0 and x + w <= width and y + h <= height,
          "\"%s\" at %d,%d size %dx%d fits the %s screen" % (title, x, y, w, h, screen))


def targets(acc, relation_type):
    result = []
    for relation in acc.getRelationSet():
        if relation.getRelationType() == relation_type:
            result += [relation.getTarget(i) for i in range(relation.getNTargets())]
    return result


INPUT_ROLES = {pyatspi.ROLE_TEXT, pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_COMBO_BOX,
               pyatspi.ROLE_SPIN_BUTTON, pyatspi.ROLE_CHECK_BOX}

# Each label of the options window and the field that it names.
LABELLED = [
    ("Τερματικό API:", pyatspi.ROLE_TEXT),
    ("Κλειδί API:", pyatspi.ROLE_PASSWORD_TEXT),
    ("Προεπιλεγμένο είδος κλειδιού:", pyatspi.ROLE_COMBO_BOX),
    ("Μήκος RSA κλειδιών:", pyatspi.ROLE_COMBO_BOX),
    ("Καμπύλη ECDSA κλειδιών:", pyatspi.ROLE_COMBO_BOX),
    ("CSR για μελλοντική χρήση:", pyatspi.ROLE_SPIN_BUTTON),
]

# The menu entry, the window's title, and the check boxes' names that it must show.
WINDOWS = [
    ("Επιλογές", ["Χρήση legacy RA", "Δημιουργία RSA κλειδιού(-ών)",
                  "Δημιουργία ECDSA κλειδιού(-ών)", "Δημιουργία μόνο του/-ων CSR"]),
    ("Προηγμένες Επιλογές", ["Υπογραφή", "Κρυπτογράφηση", "Αναδίπλωση"]),
    ("Πληροφορίες", []),
]


def settings_text():
    try:
        with open(os.environ["ORMELID_SETTINGS"], encoding="utf-8") as f:
            return f.read()
    except OSError:
        return ""


def check_secondary_window(app, main, title, check_boxes):
    item = first(main, pyatspi.ROLE_MENU_ITEM, title)
    if item is None:
        fatal("no menu entry \"%s\"" % title)
    item.queryAction().doAction(0)
    win = wait_for("window \"%s\" shown" % title, lambda: window(app, title), 10)
    check(win.getRole() == pyatspi.ROLE_DIALOG,
          "\"%s\" is a dialog (role %s)" % (title, win.getRoleName()))
    fits_screen(title)
    fields = [a for a in walk(win) if a.getRole() in INPUT_ROLES]
    for f in fields:
        check(f.name != "", "\"%s\": the %s has a name" % (title, f.getRoleName()))
    # A check box that this system has no use for stays hidden, and unread.
    boxes = [f.name for f in fields if f.getRole() == pyatspi.ROLE_CHECK_BOX and showing(f)]
    check(boxes == check_boxes, "\"%s\": check boxes %s" % (title, boxes))
    if title == "Επιλογές":
        labels = {a.name: a for a in walk(win) if a.getRole() == pyatspi.ROLE_LABEL}
        for text, role in LABELLED:
            label = labels.get(text)
            if label is None:
                check(False, "label \"%s\" shown" % text)
                continue
            field = targets(label, pyatspi.RELATION_LABEL_FOR)
            check(len(field) == 1 and field[0].getRole() == role,
                  "\"%s\" labels one field of role %s" % (text, role))
            if len(field) == 1:
                check(field[0].name == text, "the field of \"%s\" is named \"%s\"" % (text, field[0].name))
                back = targets(field[0], pyatspi.RELATION_LABELLED_BY)
                check([b.name for b in back] == [text], "the field of \"%s\" is labelled by it" % text)
    if title == "Πληροφορίες":
        revision = os.environ.get("ORMELID_REVISION")
        wanted = "Revision: " + revision if revision else "Revision: άγνωστη (build εκτός git)"
        shown = [a.name for a in walk(win) if a.getRole() == pyatspi.ROLE_LABEL]
        check(wanted in shown, "\"%s\" shows \"%s\" (%s)" % (title, wanted, shown))
    if title == "Επιλογές":
        # Only what the user changed is saved: a box is ticked first, through its action.
        box = first(win, pyatspi.ROLE_CHECK_BOX, "Δημιουργία ECDSA κλειδιού(-ών)")
        box.queryAction().doAction(0)
        wait_for("\"%s\" ticked" % box.name,
                 lambda: True if fresh(box).getState().contains(pyatspi.STATE_CHECKED) else None, 10)
    before = settings_text()
    key(title, "Escape")
    wait_for("Escape closes \"%s\"" % title, lambda: None if window(app, title) else True, 10)
    if title == "Επιλογές":
        check("ecdsa=true" in settings_text() and "ecdsa=" not in before,
              "closing \"%s\" with Escape saved the options" % title)


def display_answers():
    return subprocess.run(["xdotool", "getdisplaygeometry"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def main():
    program, token_label = sys.argv[1], sys.argv[2]
    # The program starts once the display takes a client: a program that cannot reach
    # its display ends at once, and would only show up as missing from the bus.
    wait_for("the display %s taking clients" % os.environ.get("DISPLAY"),
             lambda: True if display_answers() else None, 20)
    out = open("program-output.txt", "w")
    proc = subprocess.Popen([program], stdout=out, stderr=subprocess.STDOUT)
    try:
        app = wait_for("the program on the accessibility bus", lambda: app_of(program), 60)
        main_window = wait_for("the main window", lambda: window(app, MAIN))
        check(main_window.getRole() == pyatspi.ROLE_FRAME, "the main window is a frame")
        fits_screen(MAIN)
        wait_for("the token listed", lambda: first(main_window, pyatspi.ROLE_COMBO_BOX), 60)
        key(MAIN)
        tokens = wait_for("focus on the token list at start", lambda: focused_list(main_window), 10)
        check(token_label in tokens.name, "the focused token list names the token (%s)" % tokens.name)

        for title, boxes in WINDOWS:
            check_secondary_window(app, main_window, title, boxes)

        # The keyboard alone: from the token list, Tab to "Εκκίνηση" and Space.
        key(MAIN, "Tab", "space")
        pin = wait_for("the PIN dialog", lambda: window(app, "PIN"), 20)
        check(pin.getRole() == pyatspi.ROLE_DIALOG, "the PIN dialog is a dialog")
        time.sleep(0.5)  # laid out and shown at its final size
        fits_screen("PIN")
        field = first(pin, pyatspi.ROLE_PASSWORD_TEXT)
        check(field is not None and field.name.startswith("Παρακαλώ εισάγετε το pin της ΕΔΔΥ"),
              "the PIN field is named by its prompt (%s)" % (field.name if field else None))
        bar = first(main_window, pyatspi.ROLE_PROGRESS_BAR)
        check(bar is not None and bar.name == "Σύνδεση στην ΕΔΔΥ...",
              "the busy bar is named by what is under way (%s)" % (bar.name if bar else None))

        wrong_pin = os.environ.get("ORMELID_WRONG_PIN")
        if wrong_pin:
            # A wrong PIN: the failure box, whose Escape is its "Άκυρο", ends the run.
            key("PIN", *list(wrong_pin), "Return")
            failure = wait_for("the failure box", lambda: window(app, "Αποτυχία σύνδεσης"), 20)
            check(failure.getRole() in (pyatspi.ROLE_DIALOG, pyatspi.ROLE_ALERT),
                  "the failure box is a dialog (role %s)" % failure.getRoleName())
            time.sleep(0.5)
            fits_screen("Αποτυχία σύνδεσης")
            key("Αποτυχία σύνδεσης", "Escape")
            wait_for("the failure box closed",
                     lambda: None if window(app, "Αποτυχία σύνδεσης") else True, 10)
        else:
            # Escape cancels the run; the new page puts the keyboard on the token list.
            key("PIN", "Escape")
            wait_for("the PIN dialog closed", lambda: None if window(app, "PIN") else True, 10)
        time.sleep(1)
        key(MAIN)
        after = wait_for("focus on the token list after the run", lambda: focused_list(main_window), 20)
        check(token_label in after.name, "the token list is back, named by its token (%s)" % after.name)
    finally:
        proc.terminate()
        proc.wait(10)
    if failures:
        print("%d failed" % len(failures))
        sys.exit(1)


main()
