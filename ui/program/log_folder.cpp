#include "ui/program/log_folder.h"

#include "worker/log.h"
#include "worker/platform/platform.h"

#include <optional>

std::string open_log_in_working_folder(const std::string& name)
{
    const std::string started_in = platform::working_folder();
    std::string why;
    std::string error;
    // A pinned or copied program, or a shortcut without "Start in", starts in the
    // program's folder: the log and the requests do not belong among its files, and
    // in Program Files they could not be written.
    if (platform::working_folder_is_program_folder()) {
        why = "is the program's own folder";
    } else {
        error = logging::open(name);
        if (error.empty())
            return error;
        why = "cannot be written (" + error + ")";
    }
    std::string trouble;
    std::optional<std::string> replacement = platform::enter_documents_folder(trouble);
    if (!replacement) {
        // The working folder stays: where no other folder takes its place, or where
        // that cannot be had.
        if (error.empty())
            error = logging::open(name);
        if (error.empty())
            logging::write("The working folder", started_in, why + ", but the Documents folder cannot be used:",
                           trouble);
        return error;
    }
    error = logging::open(name);
    if (error.empty())
        logging::write("The working folder", started_in, why + ": the log and the saved requests go to",
                       *replacement);
    return error;
}
