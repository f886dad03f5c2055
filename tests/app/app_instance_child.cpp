// Starts the application headless in the folder of the program path given, writes
// lines to the main log and rows to the transfers table, and ends normally. With "hold"
// it prints "ready" once started and goes on only when its input ends. A start that
// fails prints why and ends with 3.
// Usage: app_instance_child <program path> <registry file> <count> [hold]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "app/app_host.h"
#include "app/logging.h"
#include "app/main_frame.h"
#include "app/vexo_app.h"
#include "platform/window_table.h"

int main(int argc, char** argv)
{
    if (argc != 4 && !(argc == 5 && std::string(argv[4]) == "hold"))
        return 2;
    platform::SetUiThread();
    CVexoApp app(argv[1], platform::Registry(argv[2]));
    CAppHost host;
    if (!app.InitInstance(host)) {
        std::printf("%s\n", app.m_csStartError.c_str());
        return 3;
    }
    if (argc == 5) {
        std::printf("ready\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    const int count = std::atoi(argv[3]);
    const std::string tag = std::to_string(static_cast<long>(getpid()));
    for (int i = 0; i < count; ++i) {
        WriteLogLine("instance " + tag + " line " + std::to_string(i), MAIN_LOG_FILE);
        CTransferRecord record;
        record.csFileName = "file-" + tag + "-" + std::to_string(i);
        if (!app.MainFrame()->m_database.InsertRecord(ETransferTable::Transfers, record))
            return 4;
    }
    return app.ExitInstance(0);
}
