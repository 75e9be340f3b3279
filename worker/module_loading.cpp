#include "worker/module_loading.h"

#include "worker/base/control_escape.h"
#include "worker/log.h"

std::unique_ptr<ModuleContext> load_module(const std::string& path, bool* other_architecture)
{
    platform::LibraryFailure failure;
    std::unique_ptr<ModuleContext> context = ModuleContext::create(path, &failure);
    if (!context) {
        logging::write("PKCS#11 module failed to load", path);
        // A system text may run over several lines (dlerror's names the path too).
        logging::line(escape_controls(failure.reason, true));
    }
    if (other_architecture)
        *other_architecture = !context && failure.other_architecture;
    return context;
}
