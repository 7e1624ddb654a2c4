/*
 * Standardizes paths by text alone. The working directory's components, then the path's own, go
 * onto one stack where ".." pops and empty or "." components vanish. The stack is then joined with
 * a slash before each component. getcwd is read only for a relative path with no directory given.
 */
#include "Platform/StandardizedPath.hpp"

#include "Platform/Check.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace morva {
namespace {

void appendComponents(std::vector<std::string_view>& stack, std::string_view path) {
    size_t pos = 0;
    // `<=` lets the last piece be processed: "a/" yields "a", then an empty component that is
    // dropped.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view component = path.substr(pos, slash - pos);
        if (component == "..") {
            // ".." at the root pops nothing, so "/../x" stays "/x".
            if (!stack.empty())
                stack.pop_back();
        } else if (!component.empty() && component != ".") {
            stack.push_back(component);
        }
        pos = slash + 1;
    }
}

std::string currentDirectory() {
    std::string buffer(256, '\0');
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(std::char_traits<char>::length(buffer.c_str()));
            return buffer;
        }
        if (errno != ERANGE)
            throw std::system_error(errno, std::generic_category(), "getcwd");
        // A buffer that is too small gives ERANGE; doubling retries until the path fits, 256 then
        // 512 and so on.
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

std::string standardizedPath(std::string_view path, std::string_view workingDirectory) {
    std::vector<std::string_view> stack;
    if (path.empty() || path.front() != '/') {
        MORVA_CHECK_MSG(!workingDirectory.empty() && workingDirectory.front() == '/',
                        "working directory must be absolute");
        appendComponents(stack, workingDirectory);
    }
    appendComponents(stack, path);
    if (stack.empty())
        return "/";
    std::string result;
    for (std::string_view component : stack) {
        result.push_back('/');
        result.append(component);
    }
    return result;
}

std::string standardizedPath(std::string_view path) {
    if (!path.empty() && path.front() == '/')
        return standardizedPath(path, "/");
    return standardizedPath(path, currentDirectory());
}

} // namespace morva
