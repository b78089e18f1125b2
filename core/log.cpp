/*
 * Rewrites %v message formats for printf and sends finished messages through one shared logger to
 * standard error, flushing each as it is logged.
 */
#include "core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace kestrova::log {
namespace {
spdlog::logger& logger() {
    // Created on first use so that logging works from static initialisation onward.
    static std::shared_ptr<spdlog::logger> l = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        auto lg = std::make_shared<spdlog::logger>("kestrova", sink);
        lg->set_pattern("%Y/%m/%d %H:%M:%S %^%l%$ %v");
        lg->set_level(spdlog::level::info);
        lg->flush_on(spdlog::level::info);
        return lg;
    }();
    return *l;
}
}  // namespace

std::string printfFormat(const char* format) {
    std::string f(format);
    for (size_t i = 0; i + 1 < f.size(); ++i) {
        if (f[i] == '%' && f[i + 1] == '%') {
            // Steps past the second percent sign so that it cannot pair with a following v: "%%v"
            // stays unchanged, while "%v" becomes "%s".
            ++i;
        } else if (f[i] == '%' && f[i + 1] == 'v') {
            f[i + 1] = 's';
        }
    }
    return f;
}

// The message is passed as an argument, not as the format, so braces in it print literally.
void infoText(std::string_view msg) { logger().info("{}", msg); }
void warnText(std::string_view msg) { logger().warn("{}", msg); }

void criticalText(std::string_view msg) {
    logger().critical("{}", msg);
    logger().flush();
}

}  // namespace kestrova::log
