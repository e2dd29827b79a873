// Small text routines whose exact rules the command and configuration formats depend on. They
// are compiled into every program and the client core, so a line splits the same way everywhere.
#pragma once

#define FSF_CMD_WORDS 10

extern "C" {

// Fields of text split at sep: the separators, plus one unless the text ends with sep; "" has 0.
int   token_getNumTokens(const char *text, char sep);
// Field index (0-based) into buf, cut to size - 1 characters; "" past the last field. size >= 1.
char *token_getToken(const char *text, char sep, int index, char *buf, int size);
// Splits cmd in place into FSF_CMD_WORDS words: at '|' while the rest holds one, else at a blank.
// Returns 1 + the cuts made (1 to 11: it may exceed the slots, callers use fixed slots).
int   fsf_breakCommand(char *slots[FSF_CMD_WORDS], char *cmd);
// 0 when equal with only a-z folded to A-Z, else -1.
int   mystrcasecmp(const char *a, const char *b);
// Decimal digits; every '-' flips the sign; any other character ends the number; wraps at 32 bits.
int   myatoi(const char *s);

}
