/*
 * Keeps one property tree, fixed at construction, in a reference-counted object that callers see
 * only through its interface.
 */
#include "platform/capture/ICaptureSettings.h"

namespace Quolin::Grabix {

namespace {

class CaptureSettings final : public virtual ICaptureSettings {
public:
    explicit CaptureSettings(const Core::Property& values) : values(values) {}
    // The reference points into this object, so hold an intrusive_ptr to it while reading.
    const Core::Property& GetProperty() const override { return values; }

private:
    Core::RefCountImpl refCount;
    QUOLIN_REFCOUNTED(refCount)

    const Core::Property values;
};

}  // namespace

boost::intrusive_ptr<ICaptureSettings> ICaptureSettings::Create(const Core::Property& values)
{
    return new CaptureSettings(values);
}

}  // namespace Quolin::Grabix
