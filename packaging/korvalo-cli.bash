# bash completion for korvalo-cli
_korvalo_cli()
{
    local cur prev words cword
    _init_completion || return

    local commands="ls get put copy list resume search"
    local options="--ca-file --timeout --limit-rate -q --quiet -h --help"
    local search_options="--min --max --exact --hosts --time --get -v"

    case $prev in
        --ca-file)
            _filedir
            return
            ;;
        --timeout | --limit-rate | --min | --max | --hosts | --time | --get)
            return
            ;;
    esac

    local i command=""
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --ca-file | --timeout | --limit-rate | --min | --max | --hosts | --time | --get) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    if [[ $cur == -* ]]; then
        if [[ $command == search ]]; then
            COMPREPLY=($(compgen -W "$options $search_options" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$options" -- "$cur"))
        fi
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        return
    fi
    case $command in
        get | put | copy | search) _filedir ;;
    esac
} && complete -F _korvalo_cli korvalo-cli
