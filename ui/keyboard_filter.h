#pragma once
// Applies the program's keyboard rule to every key event of the application.

#include <QObject>

#include "app/keyboard_rule.h"

class QEvent;

// A press of Return or of the keypad's Enter.
bool IsEnterPress(const QEvent* event);

class CKeyboardFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CKeyboardRule m_rule;
};
