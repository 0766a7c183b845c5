#pragma once

// FlutterPluginRegistry: hands out one registrar per plug-in key and records
// every request and every registration made through a registrar, so start-up
// can be checked without the plug-ins themselves.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform_flutter/FlutterBinaryMessenger.h"

namespace tervane::platform::flutter {

class FlutterPluginRegistrar {
public:
    FlutterPluginRegistrar(std::string key, std::shared_ptr<FlutterBinaryMessenger> messenger)
        : key_(std::move(key)), messenger_(std::move(messenger)) {}

    const std::string& key() const { return key_; }
    // The messenger a plug-in would make its channels on.
    const std::shared_ptr<FlutterBinaryMessenger>& messenger() const { return messenger_; }

    // Called by a plug-in's registration entry.
    void recordRegistration(std::string plugin);
    std::vector<std::string> registeredPlugins() const;

private:
    std::string key_;
    std::shared_ptr<FlutterBinaryMessenger> messenger_;
    mutable std::mutex mutex_;
    std::vector<std::string> plugins_;
};

struct PluginRegistration {
    std::string key;
    // What registered through the registrar (empty when nothing did).
    std::vector<std::string> plugins;

    friend bool operator==(const PluginRegistration&, const PluginRegistration&) = default;
};

class FlutterPluginRegistry {
public:
    virtual ~FlutterPluginRegistry() = default;

    // registrarForPlugin: -- a new registrar for each request, recorded in order.
    std::shared_ptr<FlutterPluginRegistrar> registrarForPlugin(const std::string& pluginKey);

    std::vector<PluginRegistration> pluginRegistrations() const;

protected:
    virtual std::shared_ptr<FlutterBinaryMessenger> registryMessenger() const = 0;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FlutterPluginRegistrar>> registrars_;
};

}  // namespace tervane::platform::flutter
