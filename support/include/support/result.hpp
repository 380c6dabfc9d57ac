#pragma once
#include <expected>
#include <string>
namespace support { template <class T> using Result = std::expected<T, std::string>; }
