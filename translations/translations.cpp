#include "translations/translations.h"
