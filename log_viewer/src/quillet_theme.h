// The theme choice, kept free of the GUI toolkit so that the settings record can name it.
#pragma once

namespace style {

enum class QuilletTheme { Dark, Light };

}  // namespace style
