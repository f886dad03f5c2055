/*
 * Builds the Find tab: an editable combo box of past searches, Find and Stop buttons, a status
 * line, a phrase choice and the size and address boxes. Find, reached from the button or from an
 * Enter key caught by the event filter, trims the text, checks the size filters through Options,
 * remembers the text at the top of the combo box and hands text and options to the host's find
 * handler. The host drives Stop's enabled state and the status line through SetSearching and
 * SetStatus.
 */
#include "ui/find_form.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "ui/keyboard_filter.h"

namespace {

// Upper size, in bytes, shown in the Max box at start.
constexpr std::uint32_t DEFAULT_MAX = 1000000000;

}  // namespace

CdlgFind::CdlgFind(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("FindForm"));
    setProperty("korvaloHelpTopic", QStringLiteral("FindTab.htm"));
    m_pText = new QComboBox(this);
    m_pText->setObjectName(QStringLiteral("searchText"));
    m_pText->setEditable(true);
    // With NoInsert, typed text enters the history only through Find, after it has passed the
    // checks.
    m_pText->setInsertPolicy(QComboBox::NoInsert);
    m_pFind = new QPushButton(QStringLiteral("Find"), this);
    m_pFind->setObjectName(QStringLiteral("find"));
    m_pFind->setDefault(true);

    auto* phrase = new QGroupBox(QStringLiteral("Filters"), this);
    m_pExact = new QRadioButton(QStringLiteral("with the &exact phrase"), phrase);
    m_pAnyWord = new QRadioButton(QStringLiteral("with at &least one of the words"), phrase);
    // At least one of the words is the starting choice; Options reports only whether Exact is
    // checked.
    m_pAnyWord->setChecked(true);
    auto* phraseLayout = new QVBoxLayout(phrase);
    phraseLayout->addWidget(m_pExact);
    phraseLayout->addWidget(m_pAnyWord);

    auto* sizes = new QGroupBox(QStringLiteral("Filters"), this);
    // Allows up to ten digits, which still admits values above 4294967295, so Options checks the
    // range again.
    auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,10}")), this);
    m_pUseMin = new QCheckBox(QStringLiteral("Size min:"), sizes);
    m_pMin = new QLineEdit(QStringLiteral("0"), sizes);
    m_pUseMax = new QCheckBox(QStringLiteral("Size max:"), sizes);
    m_pMax = new QLineEdit(QString::number(DEFAULT_MAX), sizes);
    m_pUseAddress = new QCheckBox(QStringLiteral("IP:"), sizes);
    m_pAddress = new QLineEdit(QStringLiteral("0.0.0.0:0"), sizes);
    m_pMin->setObjectName(QStringLiteral("min"));
    m_pMax->setObjectName(QStringLiteral("max"));
    m_pMin->setValidator(digits);
    m_pMax->setValidator(digits);
    m_pUseMin->setChecked(true);
    m_pUseMax->setChecked(true);
    // Disabled to match its checkbox, which starts unchecked; the loop below then keeps each edit
    // enabled exactly when its checkbox is checked.
    m_pAddress->setEnabled(false);
    auto* sizeLayout = new QGridLayout(sizes);
    sizeLayout->addWidget(m_pUseMin, 0, 0);
    sizeLayout->addWidget(m_pMin, 0, 1);
    sizeLayout->addWidget(m_pUseMax, 1, 0);
    sizeLayout->addWidget(m_pMax, 1, 1);
    sizeLayout->addWidget(m_pUseAddress, 2, 0);
    sizeLayout->addWidget(m_pAddress, 2, 1);
    for (auto [box, edit] : {std::pair{m_pUseMin, m_pMin}, std::pair{m_pUseMax, m_pMax}, std::pair{m_pUseAddress, m_pAddress}})
        connect(box, &QCheckBox::toggled, edit, &QWidget::setEnabled);

    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("&Search for:"), this);
    label->setBuddy(m_pText);
    layout->addWidget(label);
    auto* row = new QHBoxLayout;
    row->addWidget(m_pText, 1);
    row->addWidget(m_pFind);
    layout->addLayout(row);
    m_pStop = new QPushButton(QStringLiteral("S&top"), this);
    m_pStop->setObjectName(QStringLiteral("stop"));
    m_pStop->setEnabled(false);
    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName(QStringLiteral("status"));
    m_pStatus->setWordWrap(true);
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(m_pStatus, 1);
    statusRow->addWidget(m_pStop, 0, Qt::AlignTop);
    layout->addLayout(statusRow);
    layout->addWidget(phrase);
    layout->addWidget(sizes);
    layout->addStretch(1);
    connect(m_pStop, &QPushButton::clicked, this, [this] {
        // The Stop handler is optional; without one a click does nothing.
        if (m_stop)
            m_stop();
    });

    connect(m_pFind, &QPushButton::clicked, this, &CdlgFind::Find);
    // Return and keypad Enter start the search once: the combo box holds the focus and
    // does not hand these keys on, so both it and its line edit are watched.
    m_pText->installEventFilter(this);
    m_pText->lineEdit()->installEventFilter(this);
}

bool CdlgFind::Options(CSearchOptions& options, QString& error) const
{
    // Starts true so that with both size filters off the method succeeds without reading the
    // edits.
    bool ok = true;
    options.bExactPhrase = m_pExact->isChecked();
    options.bUseMin = m_pUseMin->isChecked();
    options.bUseMax = m_pUseMax->isChecked();
    if (options.bUseMin) {
        // An empty or non-numeric box leaves ok false; 5000000000 parses but exceeds 0xFFFFFFFF
        // and is refused too.
        const qulonglong min = m_pMin->text().toULongLong(&ok);
        if (!ok || min > 0xFFFFFFFFull) {
            error = QStringLiteral("The smallest size is not a number of bytes below 4294967296.");
            return false;
        }
        // The narrowing keeps the value because it was just checked to fit in 32 bits.
        options.dwMin = static_cast<std::uint32_t>(min);
    }
    if (options.bUseMax) {
        const qulonglong max = m_pMax->text().toULongLong(&ok);
        if (!ok || max > 0xFFFFFFFFull) {
            error = QStringLiteral("The largest size is not a number of bytes below 4294967296.");
            return false;
        }
        options.dwMax = static_cast<std::uint32_t>(max);
    }
    return true;
}

void CdlgFind::SetSearching(bool searching) { m_pStop->setEnabled(searching); }

void CdlgFind::SetStatus(const QString& text) { m_pStatus->setText(text); }

QString CdlgFind::Status() const { return m_pStatus->text(); }

bool CdlgFind::eventFilter(QObject* watched, QEvent* event)
{
    // Enter in either the combo box or its inner line edit is consumed here, so no other widget
    // acts on the same key.
    if ((watched == m_pText || watched == m_pText->lineEdit()) && IsEnterPress(event)) {
        Find();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void CdlgFind::Find()
{
    const QString text = m_pText->currentText().trimmed();
    // Blank or whitespace-only text starts nothing and returns the focus to the box.
    if (text.isEmpty()) {
        m_pText->setFocus();
        return;
    }
    CSearchOptions options;
    QString error;
    // A bad size shows a warning, and the text is not added to the history.
    if (!Options(options, error)) {
        QMessageBox::warning(this, QStringLiteral("Korvalo"), error);
        return;
    }
    // Added at the top only when not already listed (an exact, case-sensitive match), so repeating
    // a search does not duplicate it.
    if (m_pText->findText(text) < 0)
        m_pText->insertItem(0, text);
    // Without a find handler the text is still remembered but no search runs.
    if (m_find)
        m_find(text.toStdString(), options);
}
