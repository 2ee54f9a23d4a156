#pragma once
// The framework's codec factory; CoreManager hands out the one instance.

#include <boost/intrusive_ptr.hpp>

#include "platform/media/ICodecFactory.h"

namespace Quolin::Proc {

boost::intrusive_ptr<ICodecFactory> CreateCodecFactory();

}  // namespace Quolin::Proc
