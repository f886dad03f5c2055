// Runs the program headless as at a start: decides whether the update check is due,
// runs it from the main window's first paint and serves the workers until it is over.
// The questions are answered from the command line and written to a file, one a line.
// A started updater ends this process with 0; otherwise it ends with 3.
// Usage: update_check_child <program path> <registry file> <answers, e.g. "ok,cancel">
//                           <CA file or -> <questions file>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_host.h"
#include "app/main_frame.h"
#include "app/update_check.h"
#include "app/vexo_app.h"
#include "net/tls_channel.h"
#include "platform/window_table.h"

int main(int argc, char** argv)
{
    if (argc != 6)
        return 2;
    platform::SetUiThread();
    if (std::string(argv[4]) != "-" && !CTlsSettings::AddCaFile(argv[4]))
        return 4;
    std::vector<std::string> answers;
    std::stringstream list(argv[3]);
    for (std::string answer; std::getline(list, answer, ',');)
        answers.push_back(answer);
    const std::string questionsFile = argv[5];

    CVexoApp app(argv[1], platform::Registry(argv[2]));
    CAppHost host;
    if (!app.InitInstance(host))
        return 5;
    CMainFrame& frame = *app.MainFrame();
    CUpdateCheck& check = frame.UpdateCheck();
    check.m_ask = [&](const std::string& caption, const std::string& text) {
        std::ofstream(questionsFile, std::ios::app) << caption << ": " << text << "\n";
        const bool ok = !answers.empty() && answers.front() == "ok";
        if (!answers.empty())
            answers.erase(answers.begin());
        return ok;
    };
    std::vector<platform::StartedThread> workers;
    auto start = check.m_startWorker;
    check.m_startWorker = [&] {
        workers.push_back(start());
        return workers.back();
    };

    frame.OnFirstPaint();
    auto ended = [&] {
        for (const auto& worker : workers)
            if (!worker.handle.HasEnded())
                return false;
        return true;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
        platform::WaitForUiWork(20);
        platform::DispatchPendingSends();
    }
    app.ExitInstance(0);
    return 3;
}
