#pragma once

#include "platform/foundation/Visibility.h"

namespace Quolin::Core {

// The subscription side of an observable: what a client of an observable may call.
// Always inherited virtually, so an object holds one publisher of a kind however many of
// its interfaces lead to it. Implemented by EventHandlerList.
template <class Observer>
class QUOLIN_INTERFACE EventPublisher {
public:
    // Null is ignored. Subscribing an observer twice keeps one entry.
    virtual void Subscribe(Observer* observer) = 0;
    // Null, or an observer that is not subscribed, is ignored.
    virtual void Unsubscribe(Observer* observer) = 0;
    virtual ~EventPublisher() = default;
};

}  // namespace Quolin::Core
