/*
 * Carries an install through in a fixed order: draw the seqno, derive from a copy of the latest
 * super version, persist, publish, run the hook, delete old version files. An error up to the
 * persist returns with the list of super versions untouched; after publishing, a failed deletion
 * becomes a warning.
 */
#include "tervik/tree/version_install.h"

#include "platform/log.h"

namespace tervik {

TervikStatus install_version(TreeShared& in, const DeriveVersion& derive, const BuildSuperVersion& build,
                             std::optional<SeqNo> gc_watermark, const InstallHooks& hooks) {
  // Drawn before anything can fail, so a failed install leaves a gap in the seqnos.
  const SeqNo s = in.config.draw_install_seqno ? in.config.draw_install_seqno() : in.config.seqno.next();
  SuperVersion base = [&] {
    auto read = in.version_history.read();
    return in.versions.latest();
  }();
  ZV_ASSIGN_OR_RETURN(Version next, derive(base, s));
  ZV_LOG(zv::log::Level::kTrace, kSuperVersionTarget, "Next version seqno=" + std::to_string(s));
  ZV_TRY(next.persist(in.config.path, in.fs));
  std::vector<uint64_t> collected;
  {
    auto write = in.version_history.write();
    // Builds from the latest super version read again under the write lock, not from `base`, which
    // may be outdated by now.
    in.versions.publish(build(in.versions.latest(), std::move(next), s), in.config.visible_seqno);
    if (gc_watermark) collected = in.versions.take_collectable(*gc_watermark);
  }
  if (hooks.on_published) hooks.on_published();
  if (auto st = SuperVersions::delete_version_files(in.config.path, collected, in.fs); !st.ok()) {
    ZV_WARN(hooks.gc_failure_target, hooks.gc_failure + st.error().to_string());
  }
  return {};
}

}  // namespace tervik
