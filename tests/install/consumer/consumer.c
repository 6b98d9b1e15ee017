/* A host program built against an installed qel. */
#include <qel.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    const char *text = "  {\"a\":{\"b\":\"}\"}} trailing";
    const uint32_t end = qel_head_object_end_v1((const uint8_t *)text, (uint32_t)strlen(text));
    printf("object end %u\n", end);
    return end == 17 ? 0 : 1;
}
