// srvwarden: keeps "map-server.exe" running and within a CPU limit.
//
// Usage: srvwarden [cpu_limit [check_interval]]
#include "watchdog/watchdog.h"

int main(int argc, char **argv) {
    // Each of these ends the program with its message when it fails: nothing
    // is printed before them, and no command runs.
    read_parameters(argc, argv);
    require_interpreter();
    lock_directory();

    // The banner shows the values in force. Every line goes through the
    // formatter, so a percent sign is written "%%" even in the lines that
    // take no value.
    print_message("Orvane map-server.exe auto-restart tool by Tolvek\r\n");
    print_message("-------------------------------------------------\r\n\r\n");
    print_message("- Using a CPU limit of %u %%.\r\n", static_cast<uint32_t>(cpu_limit));
    print_message("CPU limit may be overridden with first command line parameter.\r\n");
    print_message("(ex. \"srvwarden 50\" for 50%% CPU limit)\r\n");
    print_message("\r\n- map-server.exe's status will be checked every %u seconds\r\n",
                  static_cast<uint32_t>(check_interval));
    print_message("Status checking interval may be overridden with second command line parameter.\r\n");
    print_message("(ex. \"srvwarden 50 30\" for 50%% CPU limit & 30 second check)\r\n\r\n");

    run_watchdog();
}
