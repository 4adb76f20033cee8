// Process entry of the Linux client.

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/exit_signals.h"
#include "app/options.h"
#include "app/run_ui.h"
#include "app/startup.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/util.h"
#include "media/camera.h"
#include "platform/command_socket.h"
#include "protocol/doctor.h"

namespace {

// A request to the running client: args holds the command's name and its arguments.
int run_command(std::vector<std::string> args) {
    // The running client has its own working folder: file arguments travel as absolute paths.
    size_t path_arg = args[0] == "send-file" ? 2 : args[0] == "set-photo" ? 1 : 0;
    if (path_arg && path_arg < args.size() && !args[path_arg].empty() && args[path_arg][0] != '/') {
        char cwd[kPathCap];
        if (getcwd(cwd, sizeof cwd)) args[path_arg] = std::string(cwd) + "/" + args[path_arg];
    }
    // Finds the running client without creating its folder: a command leaves nothing on disk.
    InstancePaths paths;
    if (!instance_find(&paths)) {
        fputs("error: ORLIX Deru is not running\n", stderr);
        return 1;
    }
    std::string answer;
    int rc = command_request(paths, args, &answer);
    fputs(answer.c_str(), rc == 0 ? stdout : stderr);
    return rc;
}

// --doctor: the running client's answer, or the checks this process can make alone.
int run_doctor() {
    InstancePaths paths;
    std::string answer;
    if (instance_find(&paths) && command_request(paths, {"doctor"}, &answer) == 0) {
        fputs(answer.c_str(), stdout);
        return 0;
    }
    DoctorFacts facts;
    doctor_gather(&facts, false, false);
    std::string lines;
    if (!doctor_json_lines(facts, doctor_diagnose(facts), &lines)) {
        fputs("error: out of memory\n", stderr);
        return 1;
    }
    fputs(lines.c_str(), stdout);
    return 0;
}

enum class Instance { kFirst, kShownOther, kUnguarded };

// Becomes the one running client of this user, or asks the running one to show its window.
Instance take_instance(const InstancePaths& paths, int* lock, int* listener) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = instance_lock(paths);
        if (fd >= 0) {
            *lock = fd;
            *listener = instance_listen(paths);
            if (*listener < 0) fputs("warning: the command socket could not be opened\n", stderr);
            return Instance::kFirst;
        }
        if (fd == -2) return Instance::kUnguarded;
        std::string answer;
        if (command_request(paths, {"show"}, &answer) == 0) return Instance::kShownOther;
        if (instance_lock_held(paths)) {
            fputs(answer.c_str(), stderr);
            return Instance::kShownOther;
        }
        // The other client ended meanwhile: try again to be the running one.
    }
    return Instance::kShownOther;
}

void set_program_folder() EXCLUDES(g_app.lock) {
    char path[kPathCap];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path - 1) return;
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (!slash) return;
    *slash = 0;
    AppLock g(g_app.lock);
    copy_text(g_app.program_folder, sizeof g_app.program_folder, path[0] ? path : "/");
}

}  // namespace

int app_main(int argc, char** argv) {
    // Nothing is created or opened before the command line has been read.
    Options options = options_parse(argc, argv);
    switch (options.what) {
        case Invocation::kHelp:
            fputs(options_help().c_str(), stdout);
            return 0;
        case Invocation::kVersion:
            fputs(options_version().c_str(), stdout);
            return 0;
        case Invocation::kBadUsage:
            fprintf(stderr, "%s\n", options.error.c_str());
            return 2;
        case Invocation::kCommand:
            app_state_init();
            if (options.command[0] == "doctor" && options.command.size() == 1) return run_doctor();
            return run_command(options.command);  // needs no display
        case Invocation::kStart:
            break;
    }
    // Without its private folder the client could not tell that another one already uses the
    // data folder (another user may have made the folder in /tmp first): it does not start.
    // Looked at before the toolkit starts, which has its own words on the environment.
    InstancePaths paths;
    auto refuse_folder = [&paths] {
        fprintf(stderr,
                "orlix-deru: %s is not a private folder of this user (its own, mode 0700); not "
                "starting\n",
                paths.folder[0] ? paths.folder : "the runtime folder");
        return 1;
    };
    if (instance_folder_refused(&paths)) return refuse_folder();
    // A start without a display ends here, before it takes the one-client lock, opens its socket
    // or makes the data folder.
    if (!ui_open()) return 1;
    app_state_init();
    if (options.test_camera) camera_set_devices(camera_test_pattern_devices());

    int lock = -1;
    int listener = -1;
    if (!instance_paths(&paths)) {  // made by another user meanwhile, or not makeable
        ui_close();
        return refuse_folder();
    }
    Instance role = take_instance(paths, &lock, &listener);
    if (role == Instance::kShownOther) {
        ui_close();
        return 0;
    }
    if (role != Instance::kFirst)
        fputs("warning: the one-client lock could not be taken; running without the check\n",
              stderr);

    exit_signals_install();
    set_program_folder();
    // Also opens debug.log in the data folder. Without a data folder the client still runs;
    // nothing is stored then.
    app_init();

    int rc = run_ui(options.tray, listener);

    if (listener >= 0) {
        close(listener);
        instance_unlisten(paths);
    }
    if (lock >= 0) close(lock);
    log_close();
    if (run_ui_left_threads()) {
        // A thread still running would meet freed TLS state and destroyed statics.
        fflush(nullptr);
        _exit(rc);
    }
    return rc;
}

int main(int argc, char** argv) {
    return app_main(argc, argv);
}
