#pragma once
// The engine's resource bundle: a folder "MorvaEngine_MorvaEngine.bundle" holding the kernel source
// modules under Metal/<Subdir>/.

#include <filesystem>
#include <optional>
#include <string_view>

namespace morva {

class ResourceBundle {
  public:
    static constexpr std::string_view bundleName = "MorvaEngine_MorvaEngine.bundle";

    explicit ResourceBundle(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const noexcept { return root_; }

    // The file `name`.`extension` in `subdirectory`, when the bundle has it as a regular file.
    std::optional<std::filesystem::path> url(std::string_view name, std::string_view extension,
                                             std::string_view subdirectory) const;

    // The engine's bundle, found on first use: beside the running executable, else at the path the
    // build chose. When neither exists the process stops with
    // "could not load resource bundle: from <first> or <second>".
    static const ResourceBundle& module();
    // The same rule over two given places.
    static ResourceBundle locate(const std::filesystem::path& first, const std::filesystem::path& second);

    static std::filesystem::path besideExecutable();
    static std::filesystem::path buildFallback();

  private:
    std::filesystem::path root_;
};

} // namespace morva
