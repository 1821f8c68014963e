// Without editor windows no UI is embedded, so no widget has a size.

#include "plugins/lv2/lv2_editor.h"

namespace kelp::bridge {

bool lv2WidgetSize(void* /*widgetHandle*/, int& /*width*/, int& /*height*/) { return false; }

}  // namespace kelp::bridge
