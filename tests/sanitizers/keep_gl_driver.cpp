// Linked into the programs of the sanitizer build only. Mesa unloads its GL driver when Qt
// closes the X display, at the very end of the program and before the leak check: the blocks
// that the driver's globals still hold would then count as leaks of an unknown module. The
// drivers loaded by then stay mapped to the end of the process instead.
#include <QCoreApplication>

#include <dlfcn.h>
#include <link.h>

#include <string>
#include <vector>

namespace {

int collectGlDriver(dl_phdr_info *info, size_t, void *names)
{
    static const std::string SUFFIX = "_dri.so";
    const std::string name = info->dlpi_name ? info->dlpi_name : "";
    if (name.size() > SUFFIX.size() && name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) == 0)
        static_cast<std::vector<std::string> *>(names)->push_back(name);
    return 0;
}

// A post routine: runs in the application's destructor, before the platform closes the display.
void keepGlDriversLoaded()
{
    std::vector<std::string> names;
    dl_iterate_phdr(collectGlDriver, &names);
    // The handles are never closed: that is the point.
    for (const std::string &name : names)
        dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void registerKeeper()
{
    qAddPostRoutine(keepGlDriversLoaded);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(registerKeeper)
