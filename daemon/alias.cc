#include "alias.h"

void apply_alias(const AliasEntry*)
{
}
