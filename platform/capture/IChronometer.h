#pragma once

namespace Quolin::Time {

// A clock a back-end session may time its capture by. Carried, never called, by the
// capture library.
class IChronometer {
public:
    virtual ~IChronometer() = default;
};

}  // namespace Quolin::Time
