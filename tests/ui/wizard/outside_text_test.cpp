// Texts that came from outside the program (the CA service's answers, the token's
// label) are shown as the text they are: markup in them is neither rendered nor a
// link that a click would follow. Credentials typed into the dialogs reach the worker
// as typed.

#include "fixtures/wizard_harness.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

using Strings = std::vector<std::string>;

namespace {

// Markup with one anchor: a label that rendered it as rich text would show a link, and a click on
// it would reach QDesktopServices, where OpenedLinks records it.
const QString link_text = QStringLiteral("<a href='https://phish.invalid/continue'>Click to continue</a>");

// Stands in for the browser: every link that the program would open lands here.
class OpenedLinks : public QObject {
    Q_OBJECT
public:
    // Both web schemes are routed to open() of this object, so any http or https link the program
    // hands to QDesktopServices ends up in urls instead of a browser; the handler is named by its
    // slot name, so open must stay a slot.
    OpenedLinks()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    // Unregistering both schemes keeps the handlers from pointing at this object once it is gone.
    ~OpenedLinks() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }
    // Each URL handed to the handler, in arrival order; empty means no link was followed.
    QList<QUrl> urls;

public slots:
    void open(const QUrl& url) { urls.append(url); }
};

// Clicks along the middle of the label, where its text is, as a user would.
void click_across(QLabel* label)
{
    // Steps of 3 pixels from x = 1 sweep the whole width at mid height, so a link anywhere on a
    // one-line text is hit: a label 100 pixels wide gets 33 clicks, at x = 1, 4, …, 97.
    for (int x = 1; x < label->width(); x += 3)
        QTest::mouseClick(label, Qt::LeftButton, Qt::NoModifier, QPoint(x, label->height() / 2));
}

// The About window's texts sit in column 0 of its grid layout; gives null for an empty row or a
// cell that holds no label. The static_cast relies on that layout being a QGridLayout.
QLabel* about_row(Window& window, int row)
{
    auto* grid = static_cast<QGridLayout*>(window.about->layout());
    QLayoutItem* item = grid->itemAtPosition(row, 0);
    return item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
}

// Plays the worker through the module search and one token report, checking the commands sent in
// between; after the second tick the page lists one token with the given label.
void list_one_token(WizardHarness& h, const std::string& label)
{
    QCOMPARE(h.drain_commands(), (Strings{"findPKCS11Lib", "getAPIVersion"}));
    h.send({"pkcs11libsFound"});
    h.tick();
    QCOMPARE(h.drain_commands(), (Strings{"findQSCD"}));
    h.send({"QSCDFound", label, "Maker", "Model", "0123456789abcdef"});
    h.tick();
}

}

class OutsideTextTest : public QObject {
    Q_OBJECT

private slots:
    void a_link_in_a_failure_text_is_shown_and_never_followed()
    {
        WizardHarness h;
        OpenedLinks opened;
        QString shown;
        Qt::TextFormat format = Qt::AutoText;
        // The callback runs while the message box is open, so its label is read and swept with
        // clicks before Cancel closes it.
        h.answer_all([&](QWidget* dialog) {
            auto* label = dialog->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
            QVERIFY2(label, "the message box has no text label");
            shown = label->text();
            format = label->textFormat();
            click_across(label);
            // Cancel rather than Retry, so the failed step is not repeated and this box stays the
            // only dialog counted below.
            DialogAnswerer::click(dialog, QMessageBox::Cancel);
        });
        // A step that awaits an answer: the session's opening.
        list_one_token(h, "Token");
        for (QPushButton* button : h.keygen().w->findChildren<QPushButton*>())
            if (button->text() == QStringLiteral("Εκκίνηση"))
                button->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));
        // opFailed carries an icon number, a title and the text; the text is the link markup, as a
        // service's answer could bring it.
        h.send({"opFailed", "3", "Σφάλμα στην έκδοση του πιστοποιητικού", link_text.toStdString()});
        h.tick();
        QCOMPARE(h.dialogs().size(), 1u);
        // The text is kept verbatim, markup included; it is the PlainText format that keeps Qt
        // from rendering it as a link.
        QCOMPARE(shown, link_text);
        QCOMPARE(format, Qt::PlainText);
        // On failure the message names the first URL that was followed.
        QVERIFY2(opened.urls.isEmpty(), qPrintable(opened.urls.value(0).toString()));
    }

    void versions_from_the_service_are_shown_as_text()
    {
        WizardHarness h;
        h.drain_commands();
        // The window must be shown and exposed so that its labels have a real width for
        // click_across to sweep.
        h.window().about->show();
        QVERIFY(QTest::qWaitForWindowExposed(h.window().about));
        // apiVersion carries the API version, then the CA version; both carry markup here.
        h.send({"apiVersion", link_text.toStdString(), "<b>CA</b> " + link_text.toStdString()});
        h.tick();
        const QString expected[] = {QStringLiteral("Έκδοση API: ") + link_text,
                                    QStringLiteral("Έκδοση CA: <b>CA</b> ") + link_text};
        // Rows 2 and 3 hold the API and CA versions; expected counts from 0, hence row - 2.
        for (int row : {2, 3}) {
            QLabel* label = about_row(h.window(), row);
            QVERIFY(label);
            QCOMPARE(label->text(), expected[row - 2]);
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // A plain-text label never emits linkActivated, so the spy catches a link even where
            // no URL handler is involved.
            QSignalSpy activated(label, &QLabel::linkActivated);
            click_across(label);
            QCOMPARE(activated.count(), 0);
        }
        h.window().about->close();
    }

    void the_tokens_texts_are_listed_as_text()
    {
        WizardHarness h;
        list_one_token(h, "<b>Token</b> " + link_text.toStdString());
        // The entry joins the token's fields after fixed captions; the label's markup must appear
        // in it unchanged.
        QCOMPARE(h.keygen().tokens->itemText(0),
                 QStringLiteral("ΕΔΔΥ: <b>Token</b> ") + link_text +
                     QStringLiteral(", Κατασκευαστής: Maker, Μοντέλο: Model, Σειριακός αριθμός: 0123456789abcdef"));
    }

    void credentials_reach_the_worker_as_typed()
    {
        WizardHarness h;
        list_one_token(h, "Token");
        // The start button sits in row 2, column 0 of the page's layout.
        auto* start = qobject_cast<QPushButton*>(h.keygen().layout->itemAtPosition(2, 0)->widget());
        QVERIFY(start);
        start->click();
        QCOMPARE(h.drain_commands(), (Strings{"openSession", "0"}));

        // Long enough to leave the string object's own small buffer, and not ASCII.
        const QString pin = QStringLiteral("πιν-€-0123456789-0123456789");
        h.send({"sessionOpened"});
        // answer_input queues the text for the next input dialog, which the tick after
        // sessionOpened opens.
        h.answer_input(pin);
        h.tick();
        // The PIN is compared as UTF-8 bytes, so a lost or re-encoded character of the non-ASCII
        // text fails the test.
        QCOMPARE(h.drain_commands(), (Strings{"QSCDLogin", pin.toStdString()}));

        h.answer_input(QStringLiteral("alice"));
        h.answer_input(QStringLiteral("κωδικός"));
        // issue_cert is called directly; the two queued answers fill the username dialog and then
        // the code dialog, in that order.
        h.keygen().issue_cert();
        QCOMPARE(h.drain_commands(), (Strings{"issueCertificate", "alice", "κωδικός"}));

        h.answer_input(QStringLiteral("auth code ½"));
        // The authorization code takes the one queued answer and goes out as the single argument
        // of submitCSR.
        h.keygen().submit_csr();
        QCOMPARE(h.drain_commands(), (Strings{"submitCSR", "auth code ½"}));
    }
};

QTEST_MAIN(OutsideTextTest)
#include "outside_text_test.moc"
