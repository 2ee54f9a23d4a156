#pragma once
// The settings a device is to be captured with. The capture library only carries them from
// the host to the back end; what they mean is the back end's.

#include <boost/intrusive_ptr.hpp>

#include "platform/foundation/IRefCountable.h"
#include "platform/foundation/Property.h"

namespace Quolin::Grabix {

class QUOLIN_INTERFACE ICaptureSettings : public virtual Core::IRefCountable {
public:
    // A settings tree with the given values.
    static boost::intrusive_ptr<ICaptureSettings> Create(const Core::Property& values);

    // The values given to Create.
    virtual const Core::Property& GetProperty() const = 0;

protected:
    ~ICaptureSettings() override = default;
};

}  // namespace Quolin::Grabix
