/*
 * Defines the shared name strings once; static initializers elsewhere may run before them.
 */
#include "platform/media/ImplNames.h"

namespace Quolin::Proc {

const std::string ImplNames::DEFAULT = "default";
const std::string ImplNames::QUOLIN = "quolin";

}  // namespace Quolin::Proc
