#include "runner/sandbox_options.hpp"

namespace sandbox {

common::Result<SandboxOptions> parse_sandbox_options(const std::vector<std::string>& args,
                                                     HelperPrograms defaults) {
    SandboxOptions options;
    options.helpers = std::move(defaults);
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0) break;
        if (i + 1 >= args.size()) return common::fail("option " + arg + " needs a value");
        const std::string& value = args[++i];
        if (value.empty() || value.front() != '/') return common::fail("option " + arg + " needs an absolute path");
        if (arg == "--service") {
            options.service_binary = value;
        } else if (arg == "--core") {
            options.core_binary = value;
        } else if (arg == "--bind") {
            options.binds.push_back(value);
        } else {
            return common::fail("unknown option " + arg);
        }
    }
    options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (options.command.empty()) return common::fail("no command to run in the sandbox");
    return options;
}

}  // namespace sandbox
