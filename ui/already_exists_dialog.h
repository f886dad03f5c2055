#pragma once
// The already-exists question: the text of the list ("Already exists in this place..."),
// the sizes and dates of the file there and of the one coming, and the answers Overwrite
// (ASK_OVERWRITE), Resume (ASK_RESUME, when the file there is smaller), Rename (ASK_RENAME,
// when a free name is offered: the file coming is saved under it), Skip and Cancel
// (ASK_CANCEL; closing the dialog too), with "Do this for every file of this job". The
// hidden "Synchronize" would answer ASK_SYNCHRONIZE.
//
//     CExistsJobScope job;                      // one drop, paste or download
//     int answer = AskAlreadyExists(parent, record, text, title);   // asks at most once
//                                               // when "every file" was ticked

#include <functional>
#include <string>

#include "base/transfer_record.h"
#include "ui/resizing_dialog.h"

class QCheckBox;
class QPushButton;

// What the user knows of a file: its size and its time ("" when not known).
struct CExistsFileFacts {
    bool bKnown = false;
    std::uint64_t qwSize = 0;
    std::string csTime;
};

class CdlgAlreadyExists : public CMyResizingDialog {
public:
    static constexpr int TEMPLATE_ID = 150;
    CdlgAlreadyExists(const QString& text, const QString& title, QWidget* parent = nullptr);
    // The same with both files described; Resume is offered when the file there is the
    // smaller, Rename when freeName is not empty.
    CdlgAlreadyExists(const QString& text, const QString& title, const CExistsFileFacts& there,
                      const CExistsFileFacts& coming, QWidget* parent = nullptr, const QString& freeName = {});
    int Answer() const { return m_nAnswer; }
    bool ForEveryFile() const;
    // Runs the dialog and returns its answer.
    int Ask();

    QPushButton* Button(const QString& text) const;
    const QString& Text() const { return m_csText; }
    QCheckBox* EveryFileBox() const { return m_pEvery; }

private:
    void Build(const QString& text, const QString& title, const CExistsFileFacts* there, const CExistsFileFacts* coming,
               const QString& freeName);

    int m_nAnswer;
    QString m_csText;
    QCheckBox* m_pEvery = nullptr;
};

// The facts of the local file the record would write, and of the record's source.
CExistsFileFacts ExistingFileFacts(const CTransferRecord& record);
CExistsFileFacts SourceFileFacts(const CTransferRecord& record);

// "name (1).ext", "name (2).ext", ... the first that taken does not hold ("name (1)" without
// an extension); a name with a leading dot only keeps it.
std::string FreeFileName(const std::string& name, const std::function<bool(const std::string&)>& taken);

// While one lives, an answer given "for every file" is given again without asking.
class CExistsJobScope {
public:
    CExistsJobScope();
    ~CExistsJobScope();
    CExistsJobScope(const CExistsJobScope&) = delete;
    CExistsJobScope& operator=(const CExistsJobScope&) = delete;
};

// Asks about the record with the dialog (or gives the job's remembered answer).
int AskAlreadyExists(QWidget* parent, const CTransferRecord& record, const std::string& text, const std::string& title);
