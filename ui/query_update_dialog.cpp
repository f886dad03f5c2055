/*
 * Builds a question dialog from a caption and a question. The caption becomes the window title,
 * the question is centred and wrapped, and OK and Cancel are wired to accept and reject. Ask
 * builds one on the stack, runs it modally with exec, and reports whether OK was chosen.
 */
#include "ui/query_update_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

CdlgQueryUpdate::CdlgQueryUpdate(QWidget* parent, const std::string& caption, const std::string& question)
    : QDialog(parent)
{
    setWindowTitle(QString::fromStdString(caption));
    m_pText = new QLabel(QString::fromStdString(question), this);
    m_pText->setObjectName("question");
    m_pText->setAlignment(Qt::AlignCenter);
    m_pText->setWordWrap(true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    // Stretch factor 1 gives the question any extra height when the dialog grows.
    layout->addWidget(m_pText, 1);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

QString CdlgQueryUpdate::Question() const { return m_pText->text(); }

bool CdlgQueryUpdate::Ask(QWidget* parent, const std::string& caption, const std::string& question)
{
    CdlgQueryUpdate dialog(parent, caption, question);
    return dialog.exec() == QDialog::Accepted;
}
