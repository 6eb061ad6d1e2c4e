// A host whose services throw where a test says: every service of the host
// kit that Host has, overridden to throw std::runtime_error("thrown in
// <service>") when `throwIn` names it, else to do what Host does.
#ifndef MMC_PLUGIN_HOST_THROWING_SERVICES_H
#define MMC_PLUGIN_HOST_THROWING_SERVICES_H

#include <cstdarg>
#include <stdexcept>
#include <string>

#include "plugin_host.h"

namespace mmc::pluginhost {

// Host is a parameter, so the same throwing layer can sit on PluginHost or on a host derived from
// it. Each override names Host:: explicitly; a plain call would come back to the override itself.
template <class Host>
class ThrowingServices : public Host {
public:
    using Host::Host;
    // Empty matches no service, so nothing throws; a test clears it to get the normal answers back
    // from the same host.
    std::string throwIn; // reserved services by offset: "reserved16" ...

protected:
    // The whole name has to match, case included. The overrides call this before the host's
    // version, so a service that throws has had none of its effects.
    void check(const std::string& service) const {
        if (throwIn == service) throw std::runtime_error("thrown in " + service);
    }

    // The comma operator runs check() first and yields the right-hand value; when check() throws,
    // Host::allocate is not reached.
    void* allocate(uint64_t size) override { return check("allocate"), Host::allocate(size); }
    int32_t endRegistration(uint32_t v) override { return check("endRegistration"), Host::endRegistration(v); }
    int32_t declareItem(int32_t* cell, const char* label, uint32_t flags) override {
        return check("declareItem"), Host::declareItem(cell, label, flags);
    }
    int32_t isAborted() override { return check("isAborted"), Host::isAborted(); }
    int32_t getSample(uint64_t index, int64_t* timestamp, SampleLevels* levels) override {
        return check("getSample"), Host::getSample(index, timestamp, levels);
    }
    void printText(const char* format, va_list args) override {
        check("printText");
        Host::printText(format, args);
    }
    void setTextAttribute(uint32_t code) override {
        check("setTextAttribute");
        Host::setTextAttribute(code);
    }
    int32_t registerDecoder(ProtoDecodeFn fn, void* user, uint64_t size, int32_t v) override {
        return check("registerDecoder"), Host::registerDecoder(fn, user, size, v);
    }
    int32_t registerFormatter(ProtoFormatFn fn, void* user, uint32_t v) override {
        return check("registerFormatter"), Host::registerFormatter(fn, user, v);
    }
    int32_t registerAuxHandler(ProtoAuxFn fn, void* user, uint32_t v) override {
        return check("registerAuxHandler"), Host::registerAuxHandler(fn, user, v);
    }
    // One override serves the reserved entries: offset 16 becomes "reserved16", the spelling
    // throwIn must use.
    void reservedCalled(unsigned offset) override {
        check("reserved" + std::to_string(offset));
        Host::reservedCalled(offset);
    }
};

} // namespace mmc::pluginhost

#endif
