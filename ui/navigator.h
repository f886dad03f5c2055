#pragma once
// The explorer pane (placeholder until the pane itself is built).

#include <QWidget>

class CVexoApp;

class CdlgNavigator : public QWidget {
public:
    explicit CdlgNavigator(CVexoApp& app, QWidget* parent = nullptr);
};
