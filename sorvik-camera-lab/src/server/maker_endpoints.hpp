#pragma once
// Deployment values of the maker's web platform.

namespace sorvik::lab {

// The web platform's domain; its two https origins (bare and "www.") are
// granted CORS.
inline constexpr const char* kMakerWebDomain = "kavrano.com";

// The web platform's AI-grading proxy, used when no proxy address is configured.
inline constexpr const char* kMakerAiGradeUrl = "https://kavrano.com/api/v1/sorvik/ai-grade";

}  // namespace sorvik::lab
