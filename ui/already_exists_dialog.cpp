/*
 * Asks what to do with a file that already exists, and repeats an answer given for every file of a
 * job. AskAlreadyExists collects the facts of the local file by stat and of the source from the
 * record. It then either returns the answer remembered in g_jobAnswer or runs the dialog, whose
 * buttons each set m_nAnswer before closing it. The two file-level globals are shared by all
 * CExistsJobScope objects: the outermost scope clears the answer when it begins and ends, and an
 * answer is remembered only while a scope lives. FreeFileName builds numbered names that fit
 * LOCAL_NAME_LIMIT.
 */
#include "ui/already_exists_dialog.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <ctime>
#include <optional>

#include "app/transfers_list.h"
#include "base/local_name.h"
#include "app/transfers_text.h"

namespace {

// The answer given "for every file" in the running job, and whether a job runs.
std::optional<int> g_jobAnswer;
// Number of CExistsJobScope objects now alive; nested scopes share the outer job's answer.
int g_jobDepth = 0;

// Known facts read as the formatted size, followed by ", " and the time when one is set.
QString FactsText(const CExistsFileFacts& facts)
{
    if (!facts.bKnown)
        return QStringLiteral("size not known");
    QString text = QString::fromStdString(transferstext::FormatSize(facts.qwSize));
    if (!facts.csTime.empty())
        text += QStringLiteral(", ") + QString::fromStdString(facts.csTime);
    return text;
}

// An empty protocol counts as local, like "FILE".
bool IsLocal(const std::string& protocol) { return protocol.empty() || protocol == "FILE"; }

}  // namespace

CdlgAlreadyExists::CdlgAlreadyExists(const QString& text, const QString& title, QWidget* parent)
    : CMyResizingDialog(TEMPLATE_ID, parent), m_nAnswer(ASK_CANCEL)
{
    // Without facts no grid is built, and Resume and Rename stay hidden.
    Build(text, title, nullptr, nullptr, {});
}

CdlgAlreadyExists::CdlgAlreadyExists(const QString& text, const QString& title, const CExistsFileFacts& there,
                                     const CExistsFileFacts& coming, QWidget* parent, const QString& freeName)
    : CMyResizingDialog(TEMPLATE_ID, parent), m_nAnswer(ASK_CANCEL)
{
    Build(text, title, &there, &coming, freeName);
}

void CdlgAlreadyExists::Build(const QString& text, const QString& title, const CExistsFileFacts* there,
                              const CExistsFileFacts* coming, const QString& freeName)
{
    setWindowTitle(title);
    setObjectName(QStringLiteral("AlreadyExistsDialog"));
    setProperty("korvaloHelpTopic", QStringLiteral("AlreadyExistDialog.htm"));
    auto* layout = new QVBoxLayout(this);
    auto* textField = new QPlainTextEdit(this);
    textField->setReadOnly(true);
    m_csText = text;
    m_csText.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    textField->setPlainText(m_csText);
    textField->setMaximumHeight(textField->fontMetrics().lineSpacing() * 5);
    layout->addWidget(textField);

    // Resume needs both sizes known and the file there strictly smaller: 400 there and 1000 coming
    // offers Resume and makes it the default, while equal sizes hide it and leave Overwrite the
    // default.
    const bool canResume = there && coming && there->bKnown && coming->bKnown && there->qwSize < coming->qwSize;
    if (there && coming) {
        auto* facts = new QGridLayout;
        facts->addWidget(new QLabel(QStringLiteral("File there:"), this), 0, 0);
        auto* thereText = new QLabel(FactsText(*there), this);
        thereText->setObjectName(QStringLiteral("ThereFacts"));
        facts->addWidget(thereText, 0, 1);
        facts->addWidget(new QLabel(QStringLiteral("File coming:"), this), 1, 0);
        auto* comingText = new QLabel(FactsText(*coming), this);
        comingText->setObjectName(QStringLiteral("ComingFacts"));
        facts->addWidget(comingText, 1, 1);
        if (!freeName.isEmpty()) {
            facts->addWidget(new QLabel(QStringLiteral("Rename saves as:"), this), 2, 0);
            auto* renamed = new QLabel(freeName, this);
            renamed->setObjectName(QStringLiteral("FreeName"));
            facts->addWidget(renamed, 2, 1);
        }
        facts->setColumnStretch(1, 1);
        layout->addLayout(facts);
    }
    m_pEvery = new QCheckBox(QStringLiteral("&Do this for every file of this job"), this);
    m_pEvery->setObjectName(QStringLiteral("EveryFile"));
    layout->addWidget(m_pEvery);

    auto* buttons = new QDialogButtonBox(this);
    auto* overwrite = buttons->addButton(QStringLiteral("Overwrite"), QDialogButtonBox::AcceptRole);
    auto* resume = buttons->addButton(QStringLiteral("Resume"), QDialogButtonBox::AcceptRole);
    auto* rename = buttons->addButton(QStringLiteral("Rename"), QDialogButtonBox::AcceptRole);
    auto* synchronize = buttons->addButton(QStringLiteral("Synchronize"), QDialogButtonBox::ActionRole);
    auto* skip = buttons->addButton(QStringLiteral("Skip"), QDialogButtonBox::RejectRole);
    auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Synchronize is never shown, though its handler stays connected.
    synchronize->hide();
    resume->setVisible(canResume);
    resume->setToolTip(QStringLiteral("Continue the file there from its size"));
    rename->setVisible(!freeName.isEmpty());
    rename->setToolTip(QStringLiteral("Keep the file there and save this one as \"%1\"").arg(freeName));
    skip->setToolTip(QStringLiteral("Leave the file there as it is and go on with the next"));
    (canResume ? resume : overwrite)->setDefault(true);
    connect(overwrite, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_OVERWRITE; accept(); });
    connect(resume, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_RESUME; accept(); });
    connect(rename, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_RENAME; accept(); });
    connect(synchronize, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_SYNCHRONIZE; accept(); });
    // Skip and Cancel give the same answer and differ only in their text.
    connect(skip, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_CANCEL; reject(); });
    connect(cancel, &QPushButton::clicked, this, [this] { m_nAnswer = ASK_CANCEL; reject(); });
    layout->addWidget(buttons);
    // As tall as its content: the lines of facts stay together.
    resize(480, sizeHint().height());
}

bool CdlgAlreadyExists::ForEveryFile() const { return m_pEvery && m_pEvery->isChecked(); }

QPushButton* CdlgAlreadyExists::Button(const QString& text) const
{
    // Matches the exact button text, including any ampersand, and returns the first match or null.
    for (QPushButton* button : findChildren<QPushButton*>())
        if (button->text() == text)
            return button;
    return nullptr;
}

int CdlgAlreadyExists::Ask()
{
    // The answer is reset first because Escape or closing the window rejects without any handler;
    // the answer is then ASK_CANCEL rather than a previous run's.
    m_nAnswer = ASK_CANCEL;
    exec();
    return m_nAnswer;
}

CExistsFileFacts ExistingFileFacts(const CTransferRecord& record)
{
    CExistsFileFacts facts;
    // Only a local destination is examined; a remote one, a missing path or a folder leaves the
    // facts unknown.
    if (!IsLocal(record.csDestinProtocol))
        return facts;
    // The path is built by plain concatenation, so csRealDownloadTo has to end with a separator
    // for it to be right.
    const std::string path = record.csRealDownloadTo + record.csFileName;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return facts;
    facts.bKnown = true;
    facts.qwSize = static_cast<std::uint64_t>(info.st_size);
    std::tm local {};
    localtime_r(&info.st_mtime, &local);
    char text[32];
    std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
    facts.csTime = text;
    return facts;
}

CExistsFileFacts SourceFileFacts(const CTransferRecord& record)
{
    CExistsFileFacts facts;
    facts.bKnown = true;
    facts.qwSize = record.qwFileSize;
    // Source facts always count as known, even with size 0; the time is shown only for a year
    // above 0.
    if (record.nYar > 0) {
        char text[32];
        std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d", record.nDay, record.nMonth, record.nYar, record.nHour,
                      record.nMin);
        facts.csTime = text;
    }
    return facts;
}

std::string FreeFileName(const std::string& name, const std::function<bool(const std::string&)>& taken)
{
    // A dot at position 0 is no extension: ".bashrc" gives ".bashrc (1)", while "a.tar.gz" gives
    // "a.tar (1).gz".
    const std::size_t dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > 0;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int n = 1;; ++n) {
        const std::string suffix = " (" + std::to_string(n) + ")";
        // A name the disk takes: the stem is cut on a character boundary to make room.
        std::string stem = hasExtension ? name.substr(0, dot) : name;
        // The stem is rebuilt on every pass because the suffix grows, as " (9)" becomes " (10)".
        // When extension and suffix alone reach LOCAL_NAME_LIMIT, room is 0 and the stem is
        // emptied.
        const std::size_t room = LOCAL_NAME_LIMIT > extension.size() + suffix.size()
                                     ? LOCAL_NAME_LIMIT - extension.size() - suffix.size() : 0;
        if (stem.size() > room) {
            stem.resize(room);
            // Drops trailing UTF-8 continuation bytes, then a lead byte left without them: a
            // three-byte character cut after two bytes loses both, and a two-byte one cut after
            // its first byte loses that byte.
            while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
                stem.pop_back();
            if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0)
                stem.pop_back();
        }
        std::string candidate = stem + suffix + extension;
        if (!taken(candidate))
            return candidate;
    }
}

CExistsJobScope::CExistsJobScope()
{
    // Only the outermost scope clears a stale answer; nested scopes keep the running job's answer.
    if (g_jobDepth++ == 0)
        g_jobAnswer.reset();
}

CExistsJobScope::~CExistsJobScope()
{
    if (--g_jobDepth == 0)
        g_jobAnswer.reset();
}

int AskAlreadyExists(QWidget* parent, const CTransferRecord& record, const std::string& text, const std::string& title)
{
    const CExistsFileFacts there = ExistingFileFacts(record);
    const CExistsFileFacts coming = SourceFileFacts(record);
    // A remembered answer is filtered per file: with Resume remembered, a file there of 2000 bytes
    // against 1000 coming is skipped as ASK_CANCEL.
    if (g_jobAnswer) {
        // Resume given for every file continues only files that are smaller; others are skipped.
        if (*g_jobAnswer == ASK_RESUME && !(there.bKnown && there.qwSize < coming.qwSize))
            return ASK_CANCEL;
        // Rename given for every file renames what can be renamed; a folder is skipped.
        if (*g_jobAnswer == ASK_RENAME && record.m_csFreeName.empty())
            return ASK_CANCEL;
        return *g_jobAnswer;
    }
    CdlgAlreadyExists dialog(QString::fromStdString(text), QString::fromStdString(title), there, coming, parent,
                             QString::fromStdString(record.m_csFreeName));
    const int answer = dialog.Ask();
    // The answer is remembered only when the box is ticked inside a scope; a ticked Cancel skips
    // the rest of the job without asking.
    if (dialog.ForEveryFile() && g_jobDepth > 0)
        g_jobAnswer = answer;
    return answer;
}
