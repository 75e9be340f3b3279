/*
 * Gives each non-editable combo box an accessible interface whose name is the box's accessible
 * name, else the first non-empty name among its label relations, else its current text; its value
 * stays the current text. The interface has the popup's view as its one child and toggles the
 * popup for the show-menu and press actions. install_accessible_list_names registers the factory
 * once per process.
 */
#include "ui/widgets/accessible_list.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QComboBox>

namespace {

class NamedListBox : public QAccessibleWidget {
public:
    explicit NamedListBox(QComboBox* box) : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return box()->currentText();
        if (t != QAccessible::Name)
            return QAccessibleWidget::text(t);
        QString name = box()->accessibleName();
        if (name.isEmpty()) {
            // The label whose buddy this box is (QLabel::setBuddy).
            for (const auto& [label, relation] : relations(QAccessible::Label)) {
                name = label->text(QAccessible::Name);
                if (!name.isEmpty())
                    break;
            }
        }
        // The current item is the last resort, so a box with no label still has a name while it
        // shows an item.
        return name.isEmpty() ? box()->currentText() : name;
    }

    // The popup's list, as the toolkit's own interface has it.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override
    {
        // Index 0 is the only child, matching childCount; any other index has no interface.
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return child && child->object() == box()->view() ? 0 : -1;
    }

    QStringList actionNames() const override
    {
        return {showMenuAction(), pressAction(), setFocusAction()};
    }
    void doAction(const QString& action) override
    {
        if (action == showMenuAction() || action == pressAction()) {
            // The action toggles: pressing again while the list is shown closes it.
            if (box()->view()->isVisible())
                box()->hidePopup();
            else
                box()->showPopup();
            return;
        }
        QAccessibleWidget::doAction(action);
    }

private:
    QComboBox* box() const { return static_cast<QComboBox*>(object()); }
};

QAccessibleInterface* list_box_factory(const QString& class_name, QObject* object)
{
    // Any other class, or an object that is not a QComboBox, gets null, so the toolkit's own
    // interfaces serve it.
    if (class_name != QLatin1String("QComboBox"))
        return nullptr;
    auto* box = qobject_cast<QComboBox*>(object);
    // An editable box names itself by the text typed into it: left to the toolkit.
    if (!box || box->isEditable())
        return nullptr;
    return new NamedListBox(box);
}

}

void install_accessible_list_names()
{
    // The lambda runs only on the first call, so later calls do not install the factory again.
    static const bool installed = [] {
        QAccessible::installFactory(list_box_factory);
        return true;
    }();
    (void)installed;
}
