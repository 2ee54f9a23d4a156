#pragma once

#include <string>

namespace Quolin::Proc {

// Implementation names. DEFAULT asks a factory for its usual implementation; QUOLIN is the
// name the capture library's own composites answer with.
struct ImplNames {
    static const std::string DEFAULT;
    static const std::string QUOLIN;
};

}  // namespace Quolin::Proc
