#pragma once
// The framework's muxer factory; CoreManager hands out the one instance.

#include <boost/intrusive_ptr.hpp>

#include "platform/media/IMuxer.h"

namespace Quolin::Proc {

boost::intrusive_ptr<IMuxerFactory> CreateMuxerFactory();

}  // namespace Quolin::Proc
