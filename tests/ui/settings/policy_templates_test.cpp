// The Group Policy templates shipped beside the Windows installer, and the README's
// table for administrators, against the program's own table of settings: every
// policy writes a value that the program reads, of the kind that it reads, with the
// choices that its options windows offer; both languages hold every text that the
// template names.

#include "ui/options_fixture.h"
#include "ui/settings/settings_table.h"

#include <QApplication>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QXmlStreamReader>
#include <QtTest>

#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <variant>

using namespace options_test;

namespace {

const std::filesystem::path source_root = std::filesystem::path(fixtures_dir).parent_path().parent_path();
const std::filesystem::path templates = source_root / "packaging" / "windows" / "policy";

// An element of a parsed file: its local name, attributes, text and children.
struct Node {
    QString name;
    std::map<QString, QString> attributes;
    QString text;
    std::vector<Node> children;

    QString attribute(const char* attribute_name) const
    {
        auto found = attributes.find(QLatin1String(attribute_name));
        return found == attributes.end() ? QString() : found->second;
    }
    // Every element below this one with that name, in document order.
    std::vector<const Node*> all(const QString& wanted) const
    {
        std::vector<const Node*> found;
        std::function<void(const Node&)> walk = [&](const Node& node) {
            for (const Node& child : node.children) {
                if (child.name == wanted)
                    found.push_back(&child);
                walk(child);
            }
        };
        walk(*this);
        return found;
    }
};

// The document's root element; the parser's complaint when the file is not
// well-formed XML.
std::variant<Node, QString> parse(const std::filesystem::path& path)
{
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open %1").arg(file.fileName());
    QXmlStreamReader reader(&file);
    std::vector<Node> open{Node{}};
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            Node node{reader.name().toString(), {}, {}, {}};
            for (const QXmlStreamAttribute& attribute : reader.attributes())
                node.attributes[attribute.name().toString()] = attribute.value().toString();
            open.push_back(std::move(node));
            break;
        }
        case QXmlStreamReader::Characters:
            open.back().text += reader.text();
            break;
        case QXmlStreamReader::EndElement: {
            Node done = std::move(open.back());
            open.pop_back();
            open.back().children.push_back(std::move(done));
            break;
        }
        default:
            break;
        }
    }
    if (reader.hasError())
        return QStringLiteral("%1:%2: %3").arg(file.fileName()).arg(reader.lineNumber()).arg(reader.errorString());
    return open.front().children.at(0);
}

// The references of the form $(kind.id) in the template's attributes.
QSet<QString> references(const Node& root, const QString& kind)
{
    QSet<QString> found;
    const QRegularExpression reference(QStringLiteral("^\\$\\(") + kind + QStringLiteral("\\.([A-Za-z0-9_]+)\\)$"));
    std::function<void(const Node&)> walk = [&](const Node& node) {
        for (const auto& [name, value] : node.attributes)
            if (auto match = reference.match(value); match.hasMatch())
                found.insert(match.captured(1));
        for (const Node& child : node.children)
            walk(child);
    };
    walk(root);
    return found;
}

QSet<QString> ids_of(const Node& root, const QString& element)
{
    QSet<QString> ids;
    for (const Node* node : root.all(element))
        ids.insert(node->attribute("id"));
    return ids;
}

QStringList items_of(QComboBox* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->itemText(i);
    return items;
}

// What a policy writes: its value's name, the kind of setting that the value stands
// for, and the choices it offers (for a list).
struct PolicyValue {
    QString name;
    SettingKind kind;
    QStringList choices;
    const Node* element;
};

std::vector<PolicyValue> values_of(const Node& policy)
{
    std::vector<PolicyValue> values;
    if (!policy.attribute("valueName").isEmpty())
        values.push_back({policy.attribute("valueName"), SettingKind::flag, {}, &policy});
    for (const Node* elements : policy.all(QStringLiteral("elements"))) {
        for (const Node& element : elements->children) {
            PolicyValue value{element.attribute("valueName"), SettingKind::text, {}, &element};
            if (element.name == QLatin1String("decimal"))
                value.kind = SettingKind::number;
            for (const Node* choice : element.all(QStringLiteral("string")))
                value.choices << choice->text;
            values.push_back(value);
        }
    }
    return values;
}

}

class PolicyTemplatesTest : public QObject {
    Q_OBJECT

    std::optional<Node> admx;
    std::map<QString, Node> admls;

private slots:
    // Well-formed XML, each of the three files.
    void initTestCase()
    {
        for (const char* file : {"ormelid.admx", "en-US/ormelid.adml", "el-GR/ormelid.adml"}) {
            auto parsed = parse(templates / file);
            if (auto* complaint = std::get_if<QString>(&parsed))
                QFAIL(qPrintable(*complaint));
            if (QLatin1String(file) == QLatin1String("ormelid.admx"))
                admx = std::get<Node>(parsed);
            else
                admls.emplace(QString::fromLatin1(file).section(QLatin1Char('/'), 0, 0), std::get<Node>(parsed));
        }
    }

    // Every policy writes, under the policies' key, values named as the settings that
    // the program reads, of their kind; every setting has its policy.
    void everyPolicyWritesASettingOfTheProgram()
    {
        SettingsFolder store;
        Window* window = start_window().window;
        QSet<QString> covered;
        for (const Node* policy : admx->all(QStringLiteral("policy"))) {
            const QString name = policy->attribute("name");
            QCOMPARE(policy->attribute("key"), QStringLiteral("Software\\Policies\\ZELKAR\\ormelid"));
            QCOMPARE(policy->attribute("class"), QStringLiteral("Both"));
            const std::vector<PolicyValue> values = values_of(*policy);
            QVERIFY2(values.size() == 1, qPrintable(name));
            const PolicyValue& value = values.front();
            const auto setting = std::find_if(settings_table().begin(), settings_table().end(),
                                              [&](const Setting& known) { return known.key == value.name; });
            QVERIFY2(setting != settings_table().end(), qPrintable(value.name));
            QVERIFY2(!covered.contains(value.name), qPrintable(value.name));
            covered.insert(value.name);
            const SettingKind kind = setting->kind == SettingKind::secret ? SettingKind::text : setting->kind;
            QVERIFY2(value.kind == kind, qPrintable(value.name));
            // A flag is 1 when enabled and 0 when disabled, as the program reads it.
            if (kind == SettingKind::flag) {
                QCOMPARE(policy->all(QStringLiteral("enabledValue")).at(0)->children.at(0).attribute("value"),
                         QStringLiteral("1"));
                QCOMPARE(policy->all(QStringLiteral("disabledValue")).at(0)->children.at(0).attribute("value"),
                         QStringLiteral("0"));
            }
            QWidget* widget = widget_of(*window, value.name);
            if (auto* box = qobject_cast<QComboBox*>(widget))
                QCOMPARE(value.choices, items_of(box));
            else
                QVERIFY2(value.choices.isEmpty(), qPrintable(value.name));
            if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
                QCOMPARE(value.element->attribute("minValue").toInt(), spin->minimum());
                QCOMPARE(value.element->attribute("maxValue").toInt(), spin->maximum());
            }
        }
        QSet<QString> all;
        for (const Setting& setting : settings_table())
            all.insert(setting.key);
        QCOMPARE(covered, all);
        retire(*window);
    }

    // Both languages hold every text and every presentation that the template names,
    // and a presentation shows the elements of its policy.
    void bothLanguagesHoldEveryText_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en-US") << QStringLiteral("en-US");
        QTest::newRow("el-GR") << QStringLiteral("el-GR");
    }

    void bothLanguagesHoldEveryText()
    {
        QFETCH(QString, language);
        const Node& adml = admls.at(language);
        const QSet<QString> strings = ids_of(adml, QStringLiteral("string"));
        const QSet<QString> presentations = ids_of(adml, QStringLiteral("presentation"));
        QCOMPARE(strings, references(*admx, QStringLiteral("string")));
        QCOMPARE(presentations, references(*admx, QStringLiteral("presentation")));
        for (const Node* string : adml.all(QStringLiteral("string")))
            QVERIFY2(!string->text.trimmed().isEmpty(), qPrintable(string->attribute("id")));
        for (const Node* policy : admx->all(QStringLiteral("policy"))) {
            const QString presentation = policy->attribute("presentation");
            if (presentation.isEmpty())
                continue;
            QSet<QString> elements;
            for (const Node* list : policy->all(QStringLiteral("elements")))
                for (const Node& element : list->children)
                    elements.insert(element.attribute("id"));
            QSet<QString> shown;
            for (const Node* node : adml.all(QStringLiteral("presentation")))
                if (QStringLiteral("$(presentation.%1)").arg(node->attribute("id")) == presentation)
                    for (const Node& control : node->children)
                        shown.insert(control.attribute("refId"));
            QCOMPARE(shown, elements);
        }
    }

    // The README's table for administrators names every setting.
    void theReadmeNamesEverySetting()
    {
        const QString readme = QString::fromStdString(read_file(source_root / "README.md"));
        for (const Setting& setting : settings_table())
            QVERIFY2(readme.contains(QStringLiteral("\n| `%1` |").arg(setting.key)), qPrintable(setting.key));
    }
};

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    PolicyTemplatesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "policy_templates_test.moc"
