// Compiled by ctest, not run: adding a command whose answer is a record with a to_json but no
// description for the page must not compile (MERVO_ANSWER_DESCRIBED set: the same record with its
// description, written by it, which must compile).
#include "bridge/command_table.h"

namespace clips {

struct Clip {
  std::string name;
  double seconds = 0;
};

}  // namespace clips

#ifdef MERVO_ANSWER_DESCRIBED
template <>
struct mervo::api::Record<clips::Clip> {
  static constexpr std::string_view name = "Clip";
  static constexpr std::string_view doc = "A clip.";
  static constexpr auto members =
      std::tuple{api::member("name", &clips::Clip::name, "Its name."),
                 api::member("seconds", &clips::Clip::seconds, "Its length.")};
};
#endif

namespace clips {

void to_json(nlohmann::ordered_json& j, const Clip& clip) {
#ifdef MERVO_ANSWER_DESCRIBED
  mervo::api::write_record(j, clip);
#else
  j = nlohmann::ordered_json{{"name", clip.name}, {"seconds", clip.seconds}};
#endif
}

mervo::Result<Clip> latest_clip() {
  return Clip{"harbour", 1.5};
}

}  // namespace clips

void register_commands(mervo::CommandTable& table) {
  table.add("latest_clip", mervo::RunsOn::window_thread, &clips::latest_clip);
}
