# bash completion for busquill                             -*- shell-script -*-
#
# busquill does the work itself: "busquill complete LINE CURSOR" prints every
# candidate of the kind wanted at the cursor, one per line: command words;
# options (the endpoint options until an endpoint is given, then the
# command's own, and all those not given yet on a word that begins with
# "-"); bus names after --dest (unique ones once ":" is typed); object
# paths after --object-path; methods after call's --method and signals
# after emit's --signal; properties after get's and set's --property
# (readable ones, writable ones); address transports after --address; and
# well-known names for wait's name and its --activate.  Short options
# (-d, -o, -m...) and the forms --name=VALUE count as the long ones.  A
# candidate that ends with a space is a whole word; one without it (an
# address transport such as "unix:") is the beginning of a word.  This
# function keeps those that begin with the word being typed.  Candidate
# text is only ever compared and inserted, never evaluated.

_busquill()
{
    local before=${COMP_LINE:0:COMP_POINT}
    local cursor=${#before}
    # The tool counts the cursor in bytes, bash in characters.
    if [[ $before == *[![:ascii:]]* ]]; then
        cursor=$(LC_ALL=C && printf '%s' "${#before}")
    fi

    # The word being typed: what follows the last blank before the cursor,
    # as the tool itself splits words.
    local blanks=$' \t\n\f\r'
    local cur=${before##*["$blanks"]}

    # For a word --name=VALUE the tool prints the bare values; "--name="
    # goes back before each, to compare it with the word.
    local option_prefix=''
    if [[ $cur == --*=* ]]; then
        option_prefix=${cur%%=*}=
    fi

    # Readline replaces only what follows the last word-break character of
    # that word ("=" in "--dest=", ":" in ":1.42" or "unix:"); that part is
    # cut from every candidate.
    local keep=0 i c head
    for ((i = 0; i < ${#COMP_WORDBREAKS}; i++)); do
        c=${COMP_WORDBREAKS:i:1}
        [[ $c == [\"\'] ]] && continue
        head=${cur%"${cur##*"$c"}"}
        ((${#head} > keep)) && keep=${#head}
    done

    # Run the busquill that is being completed when it is named by a path.
    local program=busquill
    local typed=${COMP_WORDS[0]/#\~/$HOME}
    if [[ $typed == */* && -x $typed ]]; then
        program=$typed
    fi

    local output
    output=$("$program" complete "$COMP_LINE" "$cursor" 2>/dev/null) || return 0

    COMPREPLY=()
    local line word suffix
    while IFS= read -r line; do
        if [[ $line == *' ' ]]; then
            word=${line% } suffix=' '
        else
            word=$line suffix=''
        fi
        [[ -n $word ]] || continue
        # Inserted as typed text, so protected like typed text.
        printf -v word '%q' "$word"
        word=$option_prefix$word
        [[ $word == "$cur"* ]] || continue
        COMPREPLY+=("${word:keep}$suffix")
    done <<<"$output"

    # Whole words carry their own space; beginnings get none.
    compopt -o nospace 2>/dev/null
    return 0
}

complete -F _busquill busquill
